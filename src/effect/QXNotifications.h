// SPDX-License-Identifier: Apache-2.0
// The names of the notifications that pass between the effect, its inspector, the
// viewer's controls and the workspace, on the default notification centre. They
// live here, below all of them, so that each side names them without including
// the other.
#pragma once

// Notifications the effect observes, all with its API manager as object.
inline constexpr const char* QXExportLUT = "QXExportLUT";
inline constexpr const char* QXAutoGradeRequested = "QXAutoGrade";
inline constexpr const char* QXAutoWhiteBalanceRequested = "QXAutoWhiteBalance";
// userInfo {"color": a colour (see QXColorValue), "time": optional time dictionary}.
inline constexpr const char* QXWhiteBalanceColor = "QXWhiteBalanceColor";
// userInfo {"direction": 9 cancel, 0 both ways, < 0 backward, else forward; +-2 one
// frame; "node", "mask": the mask to track}.
inline constexpr const char* QXToolTrack = "QXToolTrack";
// Posted by the effect with its API manager as object: {"node", "mask", "message"},
// and while a pass runs its preview frames (see QXPlugIn+Tracking.cpp).
inline constexpr const char* QXToolTrackingStatus = "QXToolTrackingStatus";

// Posted with the effect's API manager as object: {"command": "finish" or "cancel",
// "node", "mask", "timeValue", "timeScale", "timeEpoch"} finishes or cancels the
// canvas draft of that mask.
inline constexpr const char* QXToolCanvasCommand = "QXToolCanvasCommand";
// Posted by the effect with its API manager as object: {"node", "mask", "drawing"}
// whenever the canvas state changes ("" for no node or mask).
inline constexpr const char* QXToolCanvasState = "QXToolCanvasState";

// Posted with the effect's API manager as object and userInfo {"node": an identifier,
// "source": "inspector" when the inspector posts it}; the bridge keeps a string node
// as the one viewer edits target.
inline constexpr const char* QXWorkspaceToolSelection = "QXWorkspaceToolSelection";
// Posted with the effect's API manager as object to open the local mosaic menu; the
// anchor view goes with it through QXPostMosaicMenuRequest.
inline constexpr const char* QXMosaicMenuRequested = "QXMosaicMenuRequested";
// Posted by the bridge with the effect's API manager as object: {"page": one of
// "tools", "lut", "scopes", "masks"} asks the workspace to open that page.
inline constexpr const char* QXColorWorkspaceRequested = "QXColorWorkspaceRequested";
// Posted with the effect's API manager as object when a LUT row opens the browser: the
// workspace window of that effect closes, so only one LUT chooser is on screen.
inline constexpr const char* QXColorWorkspaceCloseRequested = "QXColorWorkspaceCloseRequested";
// Posted with the effect's API manager as object: {"node", "mask", "document"}
// selects a mask on the canvas.
inline constexpr const char* QXToolCanvasSelection = "QXToolCanvasSelection";
// Posted by the bridge with the effect's API manager as object: {"time": the viewer's
// time dictionary} asks the effect to pick the white balance from that frame.
inline constexpr const char* QXViewerWhiteBalanceRequested = "QXViewerWhiteBalanceRequested";
// Posted by the bridge with the effect's API manager as object: {"type": a tool
// type} asks the inspector to open that tool.
inline constexpr const char* QXViewerToolRequested = "QXViewerToolRequested";

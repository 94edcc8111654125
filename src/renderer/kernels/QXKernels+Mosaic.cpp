// SPDX-License-Identifier: Apache-2.0
// qxLocalMosaic: pixelates the source inside the regions of a mask buffer.
//
// Texture 0 the source, texture 1 the output (RGBA16Float or RGBA32Float, one
// size); buffer 0 the mask entries (QXToolMaskEntry), bytes 1 the 36-byte
// QXMaskHeader, bytes 2 the block size B in pixels (unsigned 32-bit, 0 counts as
// 1). Grid: the source size.
//
// The frame is cut into B x B cells from the texture's first row and column (the
// last row and column of cells are cut short by the frame's edges). Per pixel the
// entries taking part give a weight w: those whose type equals header word 5 (face
// entries only while word 6 is 1), each weighed as qxToolBlend weighs it and
// united, 1 - (1 - a)(1 - b), whatever its combine code. No entry taking part
// gives w = 0: an empty buffer pixelates nothing. The output is the source plus
// w x (cell mean - source) per channel, alpha included, so w = 0 leaves a pixel
// exactly as it was and w = 1 gives the cell mean exactly. The cell mean is the
// plain average of the cell's source pixels (each row of a cell summed in float,
// the rows in double), a non-finite component counting as 0 so that one bad pixel
// does not spread over a cell.
// A row kernel: weights run 8 pixels wide; each row computes the means of only
// the cells its weighted pixels fall in.
#include <vector>

#include "metal/MTLLibrary.h"
#include "metal/MTLRowKernel.h"
#include "renderer/QXToolMask.h"
#include "renderer/kernels/QXMaskWeights.h"

namespace {

using namespace mtl;
using namespace qx::maskweights;


struct CellMean {
    bool ready = false;
    float rgba[4] = {};
};

// The mean of the cell of column `column` of the cells that hold row `y`.
void cellMean(const pixels<access::read>& source, uint column, uint y, uint block, CellMean& cell) {
    const uint width = source.get_width(), height = source.get_height();
    const uint x0 = column * block, y0 = y / block * block;
    const uint x1 = width - x0 < block ? width : x0 + block;
    const uint y1 = height - y0 < block ? height : y0 + block;
    // Each row of the cell is summed 8 lanes wide (a load leaves lanes past the
    // row's end zero), then its lanes are added in double.
    double sum[4] = {0, 0, 0, 0};
    for (uint row = y0; row < y1; ++row) {
        f32x8 acc[4] = {};
        for (uint x = x0; x < x1; x += rows::kBlock) {
            const rows::Pixels8 p = source.load(x, row, x1 - x < rows::kBlock ? x1 - x : rows::kBlock);
            const f32x8* channels[4] = {&p.r, &p.g, &p.b, &p.a};
            for (int c = 0; c < 4; ++c) {
                const f32x8 v = *channels[c];
                acc[c] += (v - v) == f32x8{} ? v : f32x8{};
            }
        }
        for (int c = 0; c < 4; ++c)
            for (uint i = 0; i < rows::kBlock; ++i) sum[c] += double(acc[c][i]);
    }
    const double count = double(x1 - x0) * double(y1 - y0);
    for (int c = 0; c < 4; ++c) cell.rgba[c] = float(sum[c] / count);
    cell.ready = true;
}

void qxLocalMosaic(pixels<access::read> source, pixels<access::write> output, const QXToolMaskEntry* masks,
                   const QXMaskHeader& header, const uint& blockSize, const ArgumentTable& table, RowSpan span) {
    // Never read past the buffer, whatever the header claims.
    const std::size_t capacity = table.buffers[0].length / sizeof(QXToolMaskEntry);
    const std::size_t count = header.count < capacity ? header.count : capacity;
    const uint block = blockSize == 0 ? 1 : blockSize;
    const uint width = output.get_width(), height = output.get_height();

    // The entries taking part, with their per-row frames.
    const bool faces = header.faces == 1;
    std::vector<std::size_t> taking;
    EntryFrame frames[kMaxFrames];
    for (std::size_t k = 0; k < count; ++k) {
        const QXToolMaskEntry& e = masks[k];
        if (e.type != header.type || (QXIsFaceType(e.type) && !faces)) continue;
        taking.push_back(k);
        if (k < kMaxFrames) frames[k] = frameOf(e);
    }

    const float y = header.originV + (float(span.y) + 0.5f) / float(height) * header.extentV;
    f32x8 lane;
    for (uint i = 0; i < rows::kBlock; ++i) lane[i] = float(i) + 0.5f;
    std::vector<CellMean> cells;

    rows::forEachBlock(span, [&](uint x, uint n) {
        const rows::Pixels8 b = source.load(x, span.y, n);
        if (taking.empty()) {
            output.store(b, x, span.y, n);
            return;
        }
        StageColours colours{{&b, &b, &b}, {}};
        const f32x8 px = header.originU + (float(x) + lane) / float(width) * header.extentU;
        const f32x8 py = kZero + y;
        Combiner united;
        for (std::size_t k : taking) {
            f32x8 w;
            entryWeight(masks[k], k < kMaxFrames ? frames[k] : frameOf(masks[k]), px, py, colours, w);
            united.add(w, 0);
        }
        f32x8 w = united.weight;
        rows::saturate(w);

        rows::Pixels8 out = b;
        f32x8* const channels[4] = {&out.r, &out.g, &out.b, &out.a};
        for (uint i = 0; i < n; ++i) {
            if (!(w[i] > 0.0f)) continue;
            const uint column = (x + i) / block;
            if (cells.empty()) cells.resize((width + block - 1) / block);
            CellMean& cell = cells[column];
            if (!cell.ready) cellMean(source, column, span.y, block, cell);
            for (int c = 0; c < 4; ++c) {
                const float from = (*channels[c])[i];
                (*channels[c])[i] = w[i] >= 1.0f ? cell.rgba[c] : from + w[i] * (cell.rgba[c] - from);
            }
        }
        output.store(out, x, span.y, n);
    });
}

}  // namespace

QX_REGISTER_KERNEL(qxLocalMosaic, qxLocalMosaic)

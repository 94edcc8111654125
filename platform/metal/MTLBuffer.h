// SPDX-License-Identifier: Apache-2.0
// Buffers of the software GPU: shared memory, zero-filled when created, 16-byte
// aligned, allocated size rounded up to a 4 KiB page. A buffer made over the
// caller's memory (Metal's newBufferWithBytesNoCopy) is neither copied nor
// cleared, and gives the memory back through its deallocator when it goes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "metal/MTLDevice.h"

namespace mtl {

class Buffer {
public:
    using Deallocator = std::function<void(void* bytes, std::size_t length)>;

    Buffer(std::shared_ptr<Device> device, std::size_t length);
    Buffer(std::shared_ptr<Device> device, void* bytes, std::size_t length, Deallocator deallocator);
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    void* contents() const { return m_bytes; }
    std::size_t length() const { return m_length; }
    std::size_t allocatedSize() const { return (m_length + 4095) / 4096 * 4096; }
    const std::shared_ptr<Device>& device() const { return m_device; }
    bool valid() const { return m_bytes != nullptr; }

private:
    std::shared_ptr<Device> m_device;
    void* m_bytes;
    std::size_t m_length;
    Deallocator m_deallocator;  // empty: the buffer's own heap memory
};

}  // namespace mtl

// SPDX-License-Identifier: Apache-2.0
// Buffers (see MTLBuffer.h).
#include "metal/MTLBuffer.h"

#include <cstdlib>
#include <cstring>

namespace mtl {

Buffer::Buffer(std::shared_ptr<Device> device, std::size_t length)
    : m_device(std::move(device)), m_bytes(std::aligned_alloc(64, (length + 63) / 64 * 64)), m_length(length) {
    if (m_bytes) std::memset(m_bytes, 0, length);
}

Buffer::Buffer(std::shared_ptr<Device> device, void* bytes, std::size_t length, Deallocator deallocator)
    : m_device(std::move(device)), m_bytes(bytes), m_length(length), m_deallocator(std::move(deallocator)) {}

Buffer::~Buffer() {
    if (m_deallocator) m_deallocator(m_bytes, m_length);
    else std::free(m_bytes);
}

}  // namespace mtl

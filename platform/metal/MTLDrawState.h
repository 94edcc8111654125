// SPDX-License-Identifier: Apache-2.0
// The state one draw shares among its spans. A fragment function in row form
// is called once per span, and a span is as short as one row of a narrow tile;
// what the function makes from its bindings alone (plans, lattices set up from
// its LUTs, records read from its buffers) is the same for every span of the
// draw, and is made once per draw here instead of once per span.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace mtl {

// A fragment function in row form takes it as a `DrawState&` parameter (bound to
// no index; see MTLFunctionABI.h). The draw holds one for its whole run, shared
// by every span on every thread, and drops it after its last span: nothing made
// from the bindings outlives them, and two draws never share one. The first
// span to ask makes the value; spans asking meanwhile wait for it, and every
// span then reads it and nothing writes it. What is made must not depend on the
// span asking (its row, its x range): only on the draw's bindings.
class DrawState {
public:
    static constexpr bool kDrawState = true;

    DrawState() = default;
    DrawState(const DrawState&) = delete;
    DrawState& operator=(const DrawState&) = delete;
    ~DrawState() {
        if (m_value) m_destroy(m_value);
    }

    // The draw's T: value-initialised and filled by make(T&) the first time any
    // span asks. A draw runs one function, which asks for one type.
    template <class T, class Make> const T& get(Make&& make) {
        // Made already: one load per span, no call into the once machinery.
        if (const void* value = m_made.load(std::memory_order_acquire)) return *static_cast<const T*>(value);
        std::call_once(m_once, [&] {
            std::unique_ptr<T> made(new T());
            make(*made);
            m_destroy = [](void* value) { delete static_cast<T*>(value); };
            m_value = made.release();
            m_made.store(m_value, std::memory_order_release);
        });
        return *static_cast<const T*>(m_value);
    }

private:
    std::once_flag m_once;
    std::atomic<const void*> m_made{nullptr};
    void* m_value = nullptr;
    void (*m_destroy)(void*) = nullptr;
};

}  // namespace mtl

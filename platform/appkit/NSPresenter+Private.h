// SPDX-License-Identifier: Apache-2.0
// What the default presenters (menus, alerts, file panels) keep of what they were
// shown, for tests and the self-test to read: a log safe to read from any thread.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

namespace ns {

template <typename Record>
class PresenterLog {
public:
    void add(Record record) {
        std::lock_guard lock(m_mutex);
        m_records.push_back(std::move(record));
    }
    std::vector<Record> records() const {
        std::lock_guard lock(m_mutex);
        return m_records;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_records.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Record> m_records;
};

}  // namespace ns

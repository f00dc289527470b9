#pragma once

#include <QString>

#include <mutex>
#include <set>

#include "utils/paths.h"

// A thread-safe set of absolute paths compared normalised and lower-cased, so
// that any letter case or separator of the same path finds the entry.
class NormalizedPathSet {
public:
    void met_Add(const QString& s_Path) {
        const QString s_Key = fun_PathKey(s_Path);
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        a_Keys.insert(s_Key);
    }
    // Removing an absent path is no error.
    void met_Remove(const QString& s_Path) {
        const QString s_Key = fun_PathKey(s_Path);
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        a_Keys.erase(s_Key);
    }
    bool met_Contains(const QString& s_Path) const {
        const QString s_Key = fun_PathKey(s_Path);
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        return a_Keys.count(s_Key) != 0;
    }

private:
    mutable std::mutex u_Mutex;
    std::set<QString> a_Keys;
};

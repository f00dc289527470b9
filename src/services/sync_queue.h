#pragma once

#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

// The sync queue: file id to version, in insertion order. An id queued again keeps
// its place; an id that left and comes back goes to the end. Not locked: its owner's
// queue lock guards it.
class PendingQueue {
public:
    using Entry = std::pair<long long, long long>;  // file id, version

    bool met_Contains(long long i_Id) const { return a_Index.count(i_Id) != 0; }
    std::optional<long long> met_Version(long long i_Id) const {
        const auto it = a_Index.find(i_Id);
        if (it == a_Index.end()) return std::nullopt;
        return it->second->second;
    }
    void met_Set(long long i_Id, long long i_Version) {
        const auto it = a_Index.find(i_Id);
        if (it != a_Index.end()) {
            it->second->second = i_Version;
            return;
        }
        a_Entries.emplace_back(i_Id, i_Version);
        a_Index.emplace(i_Id, std::prev(a_Entries.end()));
    }
    bool met_Remove(long long i_Id) {
        const auto it = a_Index.find(i_Id);
        if (it == a_Index.end()) return false;
        a_Entries.erase(it->second);
        a_Index.erase(it);
        return true;
    }
    void met_Clear() {
        a_Entries.clear();
        a_Index.clear();
    }
    std::vector<Entry> met_Snapshot() const { return {a_Entries.begin(), a_Entries.end()}; }
    std::vector<long long> met_Ids() const {
        std::vector<long long> a_Ids;
        a_Ids.reserve(a_Entries.size());
        for (const auto& e : a_Entries) a_Ids.push_back(e.first);
        return a_Ids;
    }
    size_t met_Size() const { return a_Entries.size(); }
    bool met_IsEmpty() const { return a_Entries.empty(); }

private:
    std::list<Entry> a_Entries;
    std::unordered_map<long long, std::list<Entry>::iterator> a_Index;
};

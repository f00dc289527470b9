#pragma once

// What the local-to-server side is about to send, as the server-to-local side needs to know it:
// the server's changes of that file come in before the change goes out.

#include <QString>

#include <optional>
#include <utility>

// How old this device's view of the server may be when it sends a change: the change feed is
// read again before an upload, rename or deletion once its last reading is older.
inline constexpr double C_f_ServerViewMaxAge = 1.0;
// A version this device sent that another writer's replaces within this many seconds crossed it
// on the way (neither writer had seen the other's): it is kept here as a conflict copy.
inline constexpr double C_f_CrossingWindowSeconds = 5.0;

// What a change about to be sent concerns: the server's changes of that file come first.
struct SendTarget {
    std::optional<long long> i_ServerFileId;
    QString s_Name, s_Folder;                               // where the change is sent
    std::optional<std::pair<QString, QString>> u_OldPlace;  // a rename's or move's old name and folder
    // Whether the change feed's event (id, name and folder, old name and folder) is about it.
    bool met_IsAbout(std::optional<long long> i_FileId, const QString& s_EventName,
                     const QString& s_EventFolder) const {
        if (i_ServerFileId && i_FileId && *i_ServerFileId == *i_FileId) return true;
        if (s_EventName == s_Name && s_EventFolder == s_Folder) return true;
        return u_OldPlace && s_EventName == u_OldPlace->first && s_EventFolder == u_OldPlace->second;
    }
};

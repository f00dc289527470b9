#pragma once

// The name, date and status filters of the backed-up files page and of the log page:
// substring matches without regard to case; dates matched against their display form.

#include <QString>

#include <functional>
#include <optional>
#include <vector>

#include "models/file_log.h"
#include "models/file_metadata.h"

// Trimmed, lower-cased, every "/" read as "-".
QString fun_NormalizeDateSeparators(const QString& s_Text);

// The text a date query is matched against: the display form "%d-%m-%Y %H:%M:%S" of a
// readable stored text, the normalised text itself otherwise, "" for an empty one.
QString fun_BuildDateWithTime(const std::optional<QString>& s_Stored);

template <typename Item>
using FilterAccessor = std::function<std::optional<QString>(const Item&)>;

bool fun_FilterItemMatches(const std::optional<QString>& s_Name, const std::optional<QString>& s_Date,
                           const std::optional<QString>& s_Status, const QString& s_TextQuery,
                           const QString& s_DateQuery, const QString& s_Field);
// "name", "date" or "status" from a filter choice; an empty one means "name".
QString fun_NormalizeFilterField(const QString& s_Field);

// The items whose chosen value contains the query, in input order. An empty query keeps all.
template <typename Item>
std::vector<Item> fun_FilterByAccessors(const std::vector<Item>& a_Items, const QString& s_Query,
                                        const QString& s_Field, const FilterAccessor<Item>& f_Name,
                                        const FilterAccessor<Item>& f_Date,
                                        const FilterAccessor<Item>& f_Status) {
    if (s_Query.isEmpty()) return a_Items;
    const QString s_TextQuery = s_Query.trimmed().toLower();
    const QString s_DateQuery = fun_NormalizeDateSeparators(s_TextQuery);
    const QString s_Kind = fun_NormalizeFilterField(s_Field);
    std::vector<Item> a_Kept;
    for (const Item& u_Item : a_Items) {
        try {
            if (fun_FilterItemMatches(f_Name(u_Item), f_Date(u_Item), f_Status(u_Item), s_TextQuery,
                                      s_DateQuery, s_Kind)) {
                a_Kept.push_back(u_Item);
            }
        } catch (...) {
            // An item whose values cannot be read is left out.
        }
    }
    return a_Kept;
}

std::vector<FileMetadata> fun_FilterFiles(const std::vector<FileMetadata>& a_Records, const QString& s_Query,
                                          const QString& s_Field);
std::vector<FileLog> fun_FilterSyncLogEntries(const std::vector<FileLog>& a_Entries, const QString& s_Query,
                                              const QString& s_Field);

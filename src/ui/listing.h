#pragma once

// The rows of one folder level of the backed-up files page, built from the flat
// file records in memory: one row per sub-folder (summing every file below it at
// any depth) and one per file that lies directly in the level, each in display order.

#include <QString>

#include <utility>
#include <vector>

#include "models/file_metadata.h"

struct FolderListingRow {
    QString name;           // the folder's own name, the last segment of its path
    QString relative_path;  // from the synchronised root, "/"-separated
    QString size;           // every file below it, as a size text
    QString last_modified;  // the stored text of the newest file below it
};

struct FileListingRow {
    QString name;
    QString date;            // as stored; the page formats it
    QString status;          // "paused" or "active"
    QString remaining_time;  // always empty; the page computes it
    QString size;
    QString relative_path;
};

using Listing = std::pair<std::vector<FolderListingRow>, std::vector<FileListingRow>>;

// s_CurrentFolder is the level's relative path, "" for the root; it is used unchanged.
Listing fun_BuildListing(const std::vector<FileMetadata>& a_Records, const QString& s_CurrentFolder);

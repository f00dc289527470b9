#pragma once

// Helpers shared by the sync service's source files.

#include <QString>

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include "core/watched_paths.h"
#include "utils/error_text.h"

// The run generation of the sync run on this thread (-1 outside a run).
extern thread_local long long t_i_RunGeneration;

class StabilitySampler;
// The samples taken ahead for the upload list the run on this thread works through, if any.
extern thread_local StabilitySampler* t_u_AheadSampler;
// Called now and then by that list's stability waits while they pause (none outside a list).
extern thread_local std::function<void()>* t_f_WhileWaiting;

// The program's own database files, as seen from one folder: worked out once for the upload list
// the run on this thread works through (none outside a list, where each upload works them out).
struct ListDatabaseFiles {
    QString s_DbPath, s_Root;
    std::optional<DatabaseFiles> u_Files;
};
extern thread_local ListDatabaseFiles* t_u_ListDatabaseFiles;

// The kind of an error, as the "{kind}: {e}" log texts name it.
QString fun_ErrorKind(const std::exception& e);
// A database busy with another writer: worth trying again later.
bool fun_IsDatabaseLocked(const std::exception& e);

struct ProbeResult {
    // Locked: held by another program (a sharing or lock violation) or another passing error,
    // worth waiting for. Denied: this user may not read it at all, which no wait changes.
    enum class Kind { Readable, Missing, Locked, Denied } e_Kind;
    QString s_Error;
};
// Opens the file for reading (sharing read and write, and delete on Windows) and reads one byte.
ProbeResult fun_ProbeReadable(const std::filesystem::path& u_Path);

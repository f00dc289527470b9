/*
 * Puts a thin layer between SQLite and its default file layer, so that writes can be made to fail
 * across the process. The first switch object registers a copy of the default layer as the new
 * default; its open wraps each file, and calls on the wrapped file go on to the real one. A write
 * first looks at one shared flag, which any switch object sets and its destructor clears, while
 * the layer itself stays registered.
 */
#include "support/full_disk.h"

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace test_support {
namespace {

std::atomic<bool> g_b_Full{false};
sqlite3_vfs* g_u_Real = nullptr;
sqlite3_vfs g_u_Vfs;
sqlite3_io_methods g_u_Methods;

// The real file lies right behind the wrapper, in the space SQLite allocates for it.
struct WrappedFile {
    // Must stay the first member: SQLite hands over sqlite3_file pointers, and the casts here rely
    // on both addresses being the same.
    sqlite3_file u_Base;
    sqlite3_file* met_Real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

sqlite3_file* real(sqlite3_file* u_File) {
    return reinterpret_cast<WrappedFile*>(u_File)->met_Real();
}

int xClose(sqlite3_file* f) {
    return real(f)->pMethods->xClose(real(f));
}
int xRead(sqlite3_file* f, void* p, int n, sqlite3_int64 o) {
    return real(f)->pMethods->xRead(real(f), p, n, o);
}
int xWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
    // Just writes are refused; reads, locks, syncs and truncation still reach the real file.
    if (g_b_Full.load()) return SQLITE_FULL;
    return real(f)->pMethods->xWrite(real(f), p, n, o);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 n) {
    return real(f)->pMethods->xTruncate(real(f), n);
}
int xSync(sqlite3_file* f, int flags) {
    return real(f)->pMethods->xSync(real(f), flags);
}
int xFileSize(sqlite3_file* f, sqlite3_int64* n) {
    return real(f)->pMethods->xFileSize(real(f), n);
}
int xLock(sqlite3_file* f, int l) {
    return real(f)->pMethods->xLock(real(f), l);
}
int xUnlock(sqlite3_file* f, int l) {
    return real(f)->pMethods->xUnlock(real(f), l);
}
int xCheckReservedLock(sqlite3_file* f, int* r) {
    return real(f)->pMethods->xCheckReservedLock(real(f), r);
}
int xFileControl(sqlite3_file* f, int op, void* a) {
    return real(f)->pMethods->xFileControl(real(f), op, a);
}
int xSectorSize(sqlite3_file* f) {
    return real(f)->pMethods->xSectorSize(real(f));
}
int xDeviceCharacteristics(sqlite3_file* f) {
    return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
int xShmMap(sqlite3_file* f, int i, int sz, int b, void volatile** pp) {
    return real(f)->pMethods->xShmMap(real(f), i, sz, b, pp);
}
int xShmLock(sqlite3_file* f, int o, int n, int fl) {
    return real(f)->pMethods->xShmLock(real(f), o, n, fl);
}
void xShmBarrier(sqlite3_file* f) {
    real(f)->pMethods->xShmBarrier(real(f));
}
int xShmUnmap(sqlite3_file* f, int d) {
    return real(f)->pMethods->xShmUnmap(real(f), d);
}
int xFetch(sqlite3_file* f, sqlite3_int64 o, int n, void** pp) {
    return real(f)->pMethods->xFetch(real(f), o, n, pp);
}
int xUnfetch(sqlite3_file* f, sqlite3_int64 o, void* p) {
    return real(f)->pMethods->xUnfetch(real(f), o, p);
}

int xOpen(sqlite3_vfs*, const char* s_Name, sqlite3_file* u_File, int i_Flags, int* i_OutFlags) {
    auto* u_Wrapped = reinterpret_cast<WrappedFile*>(u_File);
    u_File->pMethods = nullptr;
    const int i_Rc = g_u_Real->xOpen(g_u_Real, s_Name, u_Wrapped->met_Real(), i_Flags, i_OutFlags);
    // SQLite calls xClose whenever pMethods is set, even after a failed open. So this follows the
    // real file's pMethods and not the result code: what the real layer wants closed gets closed,
    // and nothing else.
    if (u_Wrapped->met_Real()->pMethods) u_File->pMethods = &g_u_Methods;
    return i_Rc;
}

void install() {
    // Must be asked before the wrapper is registered; afterwards the default would be the wrapper,
    // and its open would call itself without end.
    g_u_Real = sqlite3_vfs_find(nullptr);
    if (!g_u_Real) throw std::runtime_error("no SQLite file layer to wrap");
    g_u_Vfs = *g_u_Real;
    g_u_Vfs.zName = "quorvel_full_disk";
    // SQLite allocates this many bytes per file, room for both parts: a wrapper of 8 bytes and a
    // real file of 120 make 128, the real one starting at byte 8.
    g_u_Vfs.szOsFile = static_cast<int>(sizeof(WrappedFile)) + g_u_Real->szOsFile;
    g_u_Vfs.pNext = nullptr;
    g_u_Vfs.xOpen = xOpen;
    g_u_Methods = sqlite3_io_methods{3,
                                     xClose,
                                     xRead,
                                     xWrite,
                                     xTruncate,
                                     xSync,
                                     xFileSize,
                                     xLock,
                                     xUnlock,
                                     xCheckReservedLock,
                                     xFileControl,
                                     xSectorSize,
                                     xDeviceCharacteristics,
                                     xShmMap,
                                     xShmLock,
                                     xShmBarrier,
                                     xShmUnmap,
                                     xFetch,
                                     xUnfetch};
    // The 1 makes it the default, so connections that name no layer use it from now on; those
    // already open keep the real one.
    if (sqlite3_vfs_register(&g_u_Vfs, 1) != SQLITE_OK)
        throw std::runtime_error("cannot install the full-disk layer");
}

}  // namespace

FullDiskSwitch::FullDiskSwitch() {
    static std::once_flag u_Once;
    // If install throws, the once flag stays unset and the next switch object tries again.
    std::call_once(u_Once, install);
}

FullDiskSwitch::~FullDiskSwitch() {
    g_b_Full.store(false);
}

void FullDiskSwitch::met_SetFull(bool b_Full) {
    g_b_Full.store(b_Full);
}

}  // namespace test_support

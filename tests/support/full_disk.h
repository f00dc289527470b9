#pragma once

// Makes every SQLite connection of the test process meet a full disk on demand:
// while it is on, each write to a database or journal file fails as a file system
// without free space fails, so the engine sees "database or disk is full".

namespace test_support {

class FullDiskSwitch {
public:
    // Installs the failing layer under SQLite once per process (before any connection opens).
    FullDiskSwitch();
    ~FullDiskSwitch();  // leaves the disk with room again
    void met_SetFull(bool b_Full);
};

}  // namespace test_support

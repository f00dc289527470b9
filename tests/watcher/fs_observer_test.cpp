// The file-system observer against real folders and the real kernel notifications.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs_observer.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the file-system observer on temporary folders and compares the events it delivers with the
// changes just made. The observer calls back on its own thread; a Recorder stores events and
// overflow notices under one mutex and wakes the test thread, which waits on conditions. The
// fixture watches one folder and keeps a second one outside it for moves across the boundary. Its
// tests usually make a change, settle with a marker file, compare, and clear the recorder before
// the next step. The lifecycle tests build their own observer, since they check start, stop, join
// and destruction themselves.
static const char* typeName(FsEventType e_Type) {
    switch (e_Type) {
        case FsEventType::Created:
            return "created";
        case FsEventType::Modified:
            return "modified";
        case FsEventType::Deleted:
            return "deleted";
        case FsEventType::Moved:
            return "moved";
    }
    // No default case above, so a compiler can warn when an enumerator is added; this line serves
    // only values outside the enumeration.
    return "?";
}

// Has to stay outside the unnamed namespace: std::count, std::find and the GoogleTest comparisons
// find it through the namespace of FsEvent. All four fields count, so an event with the right path
// but the wrong folder flag is no match.
bool operator==(const FsEvent& a, const FsEvent& b) {
    return a.type == b.type && a.src_path == b.src_path && a.dest_path == b.dest_path &&
           a.is_directory == b.is_directory;
}

// GoogleTest finds this by its name and argument type and uses it in failure messages. A folder
// renamed from /r/a to /r/b prints as "moved(/r/a -> /r/b, dir)".
void PrintTo(const FsEvent& u_Event, std::ostream* u_Out) {
    *u_Out << typeName(u_Event.type) << "(" << u_Event.src_path;
    if (u_Event.type == FsEventType::Moved) *u_Out << " -> " << u_Event.dest_path;
    *u_Out << (u_Event.is_directory ? ", dir)" : ")");
}

namespace {

FsEvent created(const std::string& s, bool b_Dir = false) {
    return {FsEventType::Created, s, {}, b_Dir};
}
FsEvent modified(const std::string& s, bool b_Dir = false) {
    return {FsEventType::Modified, s, {}, b_Dir};
}
// Takes no folder flag, because a deletion is expected with is_directory false even when a folder
// went away.
FsEvent deleted(const std::string& s) {
    return {FsEventType::Deleted, s, {}, false};
}
FsEvent moved(const std::string& s, const std::string& d, bool b_Dir = false) {
    return {FsEventType::Moved, s, d, b_Dir};
}

// The parent folder must exist already, as a stream does not create it. The file is closed on
// return, so the write is complete before the test's next step.
void writeFile(const std::string& s_Path, const std::string& s_Text = "x") {
    std::ofstream u_Out(s_Path, std::ios::binary | std::ios::trunc);
    u_Out << s_Text;
}

// Collects what the observer reports; can hold the observer's thread inside a callback.
class Recorder {
public:
    // Runs on the observer's thread. The event is stored and announced before the wait, so a test
    // can see it while the thread is still held here. The wait gives up the mutex, which keeps the
    // other methods usable meanwhile.
    void met_OnEvent(const FsEvent& u_Event) {
        std::unique_lock<std::mutex> u_Lock(u_Mutex);
        a_Events.push_back(u_Event);
        ++i_Calls;
        u_Cv.notify_all();
        u_Cv.wait(u_Lock, [this] { return !b_Hold; });
    }
    // Keeps the reason and drops the detail text. It does not look at b_Hold, so an overflow
    // notice never blocks the observer.
    void met_OnOverflow(FsOverflowReason e_Reason, const std::string&) {
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        a_Overflows.push_back(e_Reason);
        u_Cv.notify_all();
    }

    // Each lambda holds a shared pointer to the recorder, so it outlives the test's own pointer
    // for as long as the callbacks exist. u_Self must therefore own this same object. The third
    // callback is left empty.
    FsObserverCallbacks met_Callbacks(const std::shared_ptr<Recorder>& u_Self) {
        return {[u_Self](const FsEvent& e) { u_Self->met_OnEvent(e); },
                [u_Self](FsOverflowReason r, const std::string& d) { u_Self->met_OnOverflow(r, d); },
                {}};
    }

    // Waits (polling the condition, at most d_Limit) until the events satisfy u_Pred.
    bool met_WaitFor(const std::function<bool(const std::vector<FsEvent>&)>& u_Pred,
                     std::chrono::milliseconds d_Limit = 5000ms) {
        std::unique_lock<std::mutex> u_Lock(u_Mutex);
        // The predicate runs with the mutex held, so it must not call the recorder's locking
        // methods; it gets the events as an argument instead. At the time limit the answer is the
        // predicate's value at that moment.
        return u_Cv.wait_for(u_Lock, d_Limit, [&] { return u_Pred(a_Events); });
    }
    bool met_WaitForEvent(const FsEvent& u_Event, std::chrono::milliseconds d_Limit = 5000ms) {
        return met_WaitFor(
            [&](const std::vector<FsEvent>& a) { return std::count(a.begin(), a.end(), u_Event) > 0; },
            d_Limit);
    }
    bool met_WaitForOverflow(FsOverflowReason e_Reason, std::chrono::milliseconds d_Limit = 5000ms) {
        std::unique_lock<std::mutex> u_Lock(u_Mutex);
        return u_Cv.wait_for(u_Lock, d_Limit, [&] {
            return std::count(a_Overflows.begin(), a_Overflows.end(), e_Reason) > 0;
        });
    }

    // Returns a copy made under the lock, so the caller can go through it while the observer's
    // thread keeps adding events.
    std::vector<FsEvent> met_Events() {
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        return a_Events;
    }
    std::vector<FsOverflowReason> met_Overflows() {
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        return a_Overflows;
    }
    int met_Calls() {
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        return i_Calls;
    }
    // Forgets the events only: overflow notices and the call count stay. An event still on its way
    // would land after the clear, so tests settle first where the next comparison is exact.
    void met_Clear() {
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        a_Events.clear();
    }
    // Switching on takes effect at the next event, which then blocks its callback. Switching off
    // needs the notification, or a callback already waiting would stay there.
    void met_Hold(bool b_On) {
        std::lock_guard<std::mutex> u_Lock(u_Mutex);
        b_Hold = b_On;
        u_Cv.notify_all();
    }

private:
    std::mutex u_Mutex;
    // Shared by both directions: tests wait on it for events and notices, a held callback waits on
    // it for its release. With such different waiters, notify_all is needed.
    std::condition_variable u_Cv;
    std::vector<FsEvent> a_Events;
    std::vector<FsOverflowReason> a_Overflows;
    // Counts event callbacks over the recorder's whole life, whatever has been cleared.
    int i_Calls = 0;
    bool b_Hold = false;
};

class FsObserverTest : public ::testing::Test {
protected:
    void SetUp() override {
        s_Base = u_Temp.met_Path().toStdString();
        s_Root = s_Base + "/root";
        // A sibling of the root in the same temporary folder, so a rename between them stays on
        // one file system and is a real move.
        s_Outside = s_Base + "/outside";
        fs::create_directories(s_Root);
        fs::create_directories(s_Outside);
    }
    void TearDown() override {
        if (u_Observer) {
            // The release comes before the join: a thread still held in a callback could not end,
            // and the join would run into its limit. A test skipped before its start has no
            // observer, hence the null check.
            u_Recorder->met_Hold(false);
            u_Observer->stop();
            EXPECT_TRUE(u_Observer->join(2000ms));
        }
    }

    // Items made before this call are the starting state and give no creation events; the rename
    // tests rely on that by preparing their files first.
    void met_Start(FsObserverOptions u_Options = {}) {
        u_Observer = fun_CreateFileSystemObserver(u_Recorder->met_Callbacks(u_Recorder), u_Options);
        ASSERT_TRUE(u_Observer->start(s_Root)) << u_Observer->last_error();
    }

    std::string p(const std::string& s_Relative) const { return s_Root + "/" + s_Relative; }

    // Makes a marker file and waits for its report: everything done before it has been
    // reported by then. Returns the events since the last clear, without the marker's.
    std::vector<FsEvent> met_Settle() {
        // The number makes each marker new within a test. With a reused name, the wait could be
        // met by an earlier marker's event that is still recorded, and would return too soon.
        const std::string s_Marker = p("zz-marker-" + std::to_string(++i_Markers));
        writeFile(s_Marker);
        EXPECT_TRUE(u_Recorder->met_WaitForEvent(created(s_Marker))) << "marker not reported";
        std::vector<FsEvent> a_Result;
        // Filters by name part, not by this marker alone, because later events of an earlier
        // marker, such as its modification, may arrive after a clear.
        for (const FsEvent& u_Event : u_Recorder->met_Events())
            if (u_Event.src_path.find("zz-marker-") == std::string::npos) a_Result.push_back(u_Event);
        return a_Result;
    }

    static long met_Count(const std::vector<FsEvent>& a_Events, const FsEvent& u_Event) {
        return std::count(a_Events.begin(), a_Events.end(), u_Event);
    }
    // Gives the position of the first match, or -1 when there is none. As -1 is less than any
    // position, an order check needs a presence check beside it.
    static long met_IndexOf(const std::vector<FsEvent>& a_Events, const FsEvent& u_Event) {
        auto it = std::find(a_Events.begin(), a_Events.end(), u_Event);
        return it == a_Events.end() ? -1 : static_cast<long>(it - a_Events.begin());
    }

    // Declared first and so destroyed last, after the observer and the recorder are released.
    test_support::TempDir u_Temp;
    std::string s_Base, s_Root, s_Outside;
    std::shared_ptr<Recorder> u_Recorder = std::make_shared<Recorder>();
    std::shared_ptr<FileSystemObserver> u_Observer;
    int i_Markers = 0;
};

TEST_F(FsObserverTest, FileWriteAppendAndRemoval) {
    met_Start();
    writeFile(p("a.txt"), "hello");
    ASSERT_TRUE(u_Recorder->met_WaitForEvent(modified(p("a.txt"))));
    auto a_Events = met_Settle();
    ASSERT_GE(met_IndexOf(a_Events, created(p("a.txt"))), 0);
    EXPECT_LT(met_IndexOf(a_Events, created(p("a.txt"))), met_IndexOf(a_Events, modified(p("a.txt"))));
    // Only the creation is counted: one write may give several modifications, so their number is
    // left open.
    EXPECT_EQ(met_Count(a_Events, created(p("a.txt"))), 1);

    u_Recorder->met_Clear();
    {
        std::ofstream u_Out(p("a.txt"), std::ios::app);
        u_Out << " again";
    }
    // Waiting before the chmod shows that the append alone is reported as a modification.
    ASSERT_TRUE(u_Recorder->met_WaitForEvent(modified(p("a.txt"))));
    chmod(p("a.txt").c_str(), 0600);  // attributes count as a modification too
    a_Events = met_Settle();
    EXPECT_EQ(met_Count(a_Events, created(p("a.txt"))), 0);

    u_Recorder->met_Clear();
    fs::remove(p("a.txt"));
    a_Events = met_Settle();
    // The whole list is compared, so a stray modification of the file or its parent would fail
    // too.
    EXPECT_EQ(a_Events, std::vector<FsEvent>{deleted(p("a.txt"))});
}

TEST_F(FsObserverTest, RenamesAndMovesWithinTheFolderAreSingleMovedEvents) {
    fs::create_directories(p("sub1"));
    fs::create_directories(p("sub2"));
    writeFile(p("old.txt"));
    writeFile(p("sub1/f.txt"));
    met_Start();

    fs::rename(p("old.txt"), p("new.txt"));
    // A rename reported as a deletion and a creation would fail here, as would an extra event for
    // either name.
    EXPECT_EQ(met_Settle(), std::vector<FsEvent>{moved(p("old.txt"), p("new.txt"))});

    u_Recorder->met_Clear();
    fs::rename(p("sub1/f.txt"), p("sub2/f.txt"));
    EXPECT_EQ(met_Settle(), std::vector<FsEvent>{moved(p("sub1/f.txt"), p("sub2/f.txt"))});
}

TEST_F(FsObserverTest, CrossingTheFolderBoundaryIsDeletionOrCreation) {
    writeFile(p("leaving.txt"));
    fs::create_directories(p("gone/inner"));
    writeFile(p("gone/inner/g.txt"));
    writeFile(s_Outside + "/arriving.txt");
    fs::create_directories(s_Outside + "/pack/sub");
    writeFile(s_Outside + "/pack/a.txt");
    writeFile(s_Outside + "/pack/sub/b.txt");
    met_Start();

    fs::rename(p("leaving.txt"), s_Outside + "/leaving.txt");
    fs::rename(s_Outside + "/arriving.txt", p("arriving.txt"));
    auto a_Events = met_Settle();
    // Two unrelated renames directly after one another: the departing half of the first must not
    // be paired with the arriving half of the second into one moved event.
    EXPECT_EQ(a_Events, (std::vector<FsEvent>{deleted(p("leaving.txt")), created(p("arriving.txt"))}));

    // A folder moved in: the folder, then every item in it.
    u_Recorder->met_Clear();
    fs::rename(s_Outside + "/pack", p("pack"));
    a_Events = met_Settle();
    const std::vector<FsEvent> a_Pack = {created(p("pack"), true), created(p("pack/a.txt")),
                                         created(p("pack/sub"), true), created(p("pack/sub/b.txt"))};
    ASSERT_EQ(a_Events.size(), a_Pack.size()) << ::testing::PrintToString(a_Events);
    EXPECT_EQ(a_Events.front(), a_Pack.front());
    for (const FsEvent& u_Event : a_Pack)
        EXPECT_EQ(met_Count(a_Events, u_Event), 1) << ::testing::PrintToString(u_Event);
    // The order of siblings in a folder listing is not fixed, so only parent before child is
    // checked: pack first, then pack/sub before pack/sub/b.txt.
    EXPECT_LT(met_IndexOf(a_Events, created(p("pack/sub"), true)),
              met_IndexOf(a_Events, created(p("pack/sub/b.txt"))));
    // ... and it is watched from now on.
    u_Recorder->met_Clear();
    writeFile(p("pack/sub/c.txt"));
    EXPECT_TRUE(u_Recorder->met_WaitForEvent(created(p("pack/sub/c.txt"))));
    // Lets the remaining events of c.txt arrive now, so that they do not turn up after the clear
    // and spoil the exact comparison below.
    met_Settle();

    // A folder moved out is one deletion, reported without the folder flag; what happens
    // in it afterwards is none of ours.
    u_Recorder->met_Clear();
    fs::rename(p("gone"), s_Outside + "/gone");
    // A kernel watch follows the folder itself, not its path. If the watch on gone/inner were
    // kept, this file and the removal after it would be reported under the old path.
    writeFile(s_Outside + "/gone/inner/after.txt");
    fs::remove(s_Outside + "/gone/inner/g.txt");
    a_Events = met_Settle();
    EXPECT_EQ(a_Events, std::vector<FsEvent>{deleted(p("gone"))});
}

TEST_F(FsObserverTest, FolderRenameGivesOneMovedEventPerItem) {
    fs::create_directories(p("area/docs/sub"));
    writeFile(p("area/docs/a.txt"));
    writeFile(p("area/docs/sub/b.txt"));
    fs::create_directories(p("elsewhere"));
    met_Start();

    fs::rename(p("area/docs"), p("area/papers"));
    auto a_Events = met_Settle();
    const std::vector<FsEvent> a_Expected = {moved(p("area/docs"), p("area/papers"), true),
                                             moved(p("area/docs/a.txt"), p("area/papers/a.txt")),
                                             moved(p("area/docs/sub"), p("area/papers/sub"), true),
                                             moved(p("area/docs/sub/b.txt"), p("area/papers/sub/b.txt"))};
    ASSERT_EQ(a_Events.size(), a_Expected.size()) << ::testing::PrintToString(a_Events);
    // The folder's own move leads, so a receiver knows the new parent before it meets the items
    // inside.
    EXPECT_EQ(a_Events.front(), a_Expected.front());
    for (const FsEvent& u_Event : a_Expected)
        EXPECT_EQ(met_Count(a_Events, u_Event), 1) << ::testing::PrintToString(u_Event);

    // A second move, with changes inside right after it: whether the observer lists the
    // folder before or after them, each item present at the move is moved once, and the
    // changes follow under the new paths.
    u_Recorder->met_Clear();
    fs::rename(p("area/papers"), p("elsewhere/papers"));
    writeFile(p("elsewhere/papers/sub/c.txt"));
    fs::remove(p("elsewhere/papers/a.txt"));
    fs::create_directories(p("elsewhere/papers/fresh"));
    writeFile(p("elsewhere/papers/fresh/d.txt"));
    // Eight events are expected once each: four moves for what was there, then three creations and
    // one deletion. File a.txt needs both its move and its deletion, even if it was already gone
    // when the observer listed the folder.
    a_Events = met_Settle();
    for (const FsEvent& u_Event :
         {moved(p("area/papers"), p("elsewhere/papers"), true),
          moved(p("area/papers/a.txt"), p("elsewhere/papers/a.txt")),
          moved(p("area/papers/sub"), p("elsewhere/papers/sub"), true),
          moved(p("area/papers/sub/b.txt"), p("elsewhere/papers/sub/b.txt")),
          created(p("elsewhere/papers/sub/c.txt")), deleted(p("elsewhere/papers/a.txt")),
          created(p("elsewhere/papers/fresh"), true), created(p("elsewhere/papers/fresh/d.txt"))})
        EXPECT_EQ(met_Count(a_Events, u_Event), 1)
            << ::testing::PrintToString(u_Event) << " in " << ::testing::PrintToString(a_Events);
    EXPECT_LT(met_IndexOf(a_Events, moved(p("area/papers/a.txt"), p("elsewhere/papers/a.txt"))),
              met_IndexOf(a_Events, deleted(p("elsewhere/papers/a.txt"))));
    // c.txt and fresh may already be present when the moved folder is listed, and a plain listing
    // would take them for moved items.
    for (const FsEvent& u_Event : a_Events) {
        // Nothing made after the move is reported as moved.
        if (u_Event.type == FsEventType::Moved) {
            EXPECT_EQ(u_Event.dest_path.find(p("elsewhere/papers/sub/c")), std::string::npos);
            EXPECT_EQ(u_Event.dest_path.find(p("elsewhere/papers/fresh")), std::string::npos);
        }
    }
}

TEST_F(FsObserverTest, NewFoldersAreWatchedIncludingItemsMadeAtOnce) {
    met_Start();
    fs::create_directories(p("later"));
    ASSERT_TRUE(u_Recorder->met_WaitForEvent(created(p("later"), true)));
    writeFile(p("later/x.txt"));
    EXPECT_TRUE(u_Recorder->met_WaitForEvent(created(p("later/x.txt"))));

    // Items made right after their folder, racing the new watch: each reported once.
    u_Recorder->met_Clear();
    // A new item can be seen both by listing its folder and through the new watch, or by neither.
    // Twenty rounds of four items give 80 creations, and the exact count of one catches losses and
    // duplicates alike.
    for (int i = 0; i < 20; ++i) {
        const std::string s_Dir = "quick" + std::to_string(i) + "/a/b";
        fs::create_directories(p(s_Dir));
        writeFile(p(s_Dir + "/f.txt"));
    }
    const auto a_Events = met_Settle();
    for (int i = 0; i < 20; ++i) {
        const std::string s_Dir = "quick" + std::to_string(i);
        EXPECT_EQ(met_Count(a_Events, created(p(s_Dir), true)), 1) << s_Dir;
        EXPECT_EQ(met_Count(a_Events, created(p(s_Dir + "/a"), true)), 1) << s_Dir;
        EXPECT_EQ(met_Count(a_Events, created(p(s_Dir + "/a/b"), true)), 1) << s_Dir;
        EXPECT_EQ(met_Count(a_Events, created(p(s_Dir + "/a/b/f.txt"))), 1) << s_Dir;
    }
}

TEST_F(FsObserverTest, TheWatchedFolderItselfIsNeverReported) {
    met_Start();
    chmod(s_Root.c_str(), 0700);
    // A null pointer sets both times to now, which changes the root's attributes as the chmod did.
    // Making and removing f.txt then changes the root's contents.
    utimes(s_Root.c_str(), nullptr);
    writeFile(p("f.txt"));
    fs::remove(p("f.txt"));
    auto a_Events = met_Settle();
    for (const FsEvent& u_Event : a_Events) {
        EXPECT_NE(u_Event.src_path, s_Root);
        EXPECT_NE(u_Event.dest_path, s_Root);
    }

    // Removing it ends the observer with a notice, still without an event for the root.
    u_Recorder->met_Clear();
    fs::remove_all(s_Root);
    ASSERT_TRUE(u_Recorder->met_WaitForOverflow(FsOverflowReason::RootUnavailable));
    // No stop was asked for: the thread has to end by itself once the root is gone. TearDown stops
    // and joins again, so both calls must also work on an ended observer.
    EXPECT_TRUE(u_Observer->join(2000ms));
    EXPECT_FALSE(u_Observer->is_running());
    for (const FsEvent& u_Event : u_Recorder->met_Events()) EXPECT_NE(u_Event.src_path, s_Root);
}

TEST_F(FsObserverTest, MovingTheWatchedFolderAwayEndsTheObserver) {
    met_Start();
    fs::rename(s_Root, s_Base + "/moved-root");
    ASSERT_TRUE(u_Recorder->met_WaitForOverflow(FsOverflowReason::RootUnavailable));
    EXPECT_TRUE(u_Observer->join(2000ms));
    // The moved folder is still the same one to the kernel, so a watch left behind would report
    // this file. The empty list also shows that the root's move gave no event.
    writeFile(s_Base + "/moved-root/late.txt");
    EXPECT_TRUE(u_Recorder->met_Events().empty());
}

TEST(FsObserverLifecycle, StopBeforeStartLeavesNothingRunning) {
    test_support::TempDir u_Temp;
    auto u_Recorder = std::make_shared<Recorder>();
    auto u_Observer = fun_CreateFileSystemObserver(u_Recorder->met_Callbacks(u_Recorder));
    // The stop is remembered: the start that follows must fail and name the reason instead of
    // launching a thread.
    u_Observer->stop();
    EXPECT_FALSE(u_Observer->start(u_Temp.met_Path().toStdString()));
    EXPECT_NE(u_Observer->last_error().find("stopped"), std::string::npos) << u_Observer->last_error();
    EXPECT_FALSE(u_Observer->is_running());
    const auto d_Begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(u_Observer->join(2000ms));
    // With no thread to wait for, join answers at once and does not use up its two seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - d_Begin, 100ms);
}

TEST(FsObserverLifecycle, StartRefusesMissingFoldersAndSecondStarts) {
    test_support::TempDir u_Temp;
    auto u_Recorder = std::make_shared<Recorder>();
    auto u_Missing = fun_CreateFileSystemObserver(u_Recorder->met_Callbacks(u_Recorder));
    EXPECT_FALSE(u_Missing->start(u_Temp.met_File("absent").toStdString()));
    EXPECT_FALSE(u_Missing->last_error().empty());
    EXPECT_FALSE(u_Missing->is_running());
    writeFile(u_Temp.met_File("plain-file").toStdString());
    auto u_OnFile = fun_CreateFileSystemObserver(u_Recorder->met_Callbacks(u_Recorder));
    EXPECT_FALSE(u_OnFile->start(u_Temp.met_File("plain-file").toStdString()));

    auto u_Observer = fun_CreateFileSystemObserver(u_Recorder->met_Callbacks(u_Recorder));
    ASSERT_TRUE(u_Observer->start(u_Temp.met_Path().toStdString()));
    EXPECT_TRUE(u_Observer->is_running());
    // The refused second start must not disturb the first one, which is then stopped and joined as
    // usual.
    EXPECT_FALSE(u_Observer->start(u_Temp.met_Path().toStdString()));
    EXPECT_NE(u_Observer->last_error().find("already"), std::string::npos);
    u_Observer->stop();
    EXPECT_TRUE(u_Observer->join(2000ms));
    EXPECT_FALSE(u_Observer->is_running());
    EXPECT_FALSE(u_Observer->start(u_Temp.met_Path().toStdString()));  // used once
}

TEST(FsObserverLifecycle, JoinGivesUpOnABlockedCallbackAndNothingFollowsTheStop) {
    test_support::TempDir u_Temp;
    const std::string s_Root = u_Temp.met_Path().toStdString();
    auto u_Recorder = std::make_shared<Recorder>();
    auto u_Observer = fun_CreateFileSystemObserver(u_Recorder->met_Callbacks(u_Recorder));
    ASSERT_TRUE(u_Observer->start(s_Root));
    // Set before the first write, so the very first event blocks the observer's thread inside its
    // callback.
    u_Recorder->met_Hold(true);
    writeFile(s_Root + "/one.txt");
    ASSERT_TRUE(u_Recorder->met_WaitFor([](const std::vector<FsEvent>& a) { return !a.empty(); }));
    // These two changes come while the thread is held, so their events are still undelivered when
    // the stop is asked for.
    writeFile(s_Root + "/two.txt");
    writeFile(s_Root + "/three.txt");

    u_Observer->stop();
    const auto d_Begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(u_Observer->join(200ms));
    const auto d_Took = std::chrono::steady_clock::now() - d_Begin;
    // Both bounds matter: join must wait its full 200 ms before giving up, yet must not hang on
    // the blocked callback.
    EXPECT_GE(d_Took, 200ms);
    EXPECT_LT(d_Took, 1500ms);
    EXPECT_TRUE(u_Observer->is_running());

    u_Recorder->met_Hold(false);
    EXPECT_TRUE(u_Observer->join(2000ms));  // the thread, let go, still ends
    EXPECT_FALSE(u_Observer->is_running());
    // The one call is the creation of one.txt. Its own later events are dropped as well, not just
    // those of the other two files.
    EXPECT_EQ(u_Recorder->met_Calls(), 1);  // nothing delivered after the stop
}

TEST(FsObserverLifecycle, DroppingTheObserverStopsIt) {
    test_support::TempDir u_Temp;
    auto u_Recorder = std::make_shared<Recorder>();
    std::weak_ptr<Recorder> u_Watch = u_Recorder;
    {
        // Leaving the block without stop or join drops the test's only pointer to the observer,
        // which alone has to end the thread.
        auto u_Observer = fun_CreateFileSystemObserver(u_Recorder->met_Callbacks(u_Recorder));
        ASSERT_TRUE(u_Observer->start(u_Temp.met_Path().toStdString()));
    }
    // From here only the callbacks keep the recorder alive, so the weak pointer expires exactly
    // when they are destroyed.
    u_Recorder.reset();
    // The callbacks, which hold the recorder, go when the observer's thread has ended.
    const auto d_Limit = std::chrono::steady_clock::now() + 5s;
    while (!u_Watch.expired() && std::chrono::steady_clock::now() < d_Limit) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(u_Watch.expired());
}

TEST_F(FsObserverTest, QueueOverflowIsReportedAndWatchingGoesOn) {
    // This value stands if the kernel's setting cannot be opened, because a failed stream leaves
    // the variable as it was.
    long i_MaxQueued = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> i_MaxQueued;
    if (i_MaxQueued > 200000)
        GTEST_SKIP() << "the kernel queue is too large to fill quickly: " << i_MaxQueued;

    met_Start();
    // A thread blocked in its callback reads nothing more from the kernel, which is what lets the
    // queue fill up.
    u_Recorder->met_Hold(true);
    writeFile(p("first.txt"));
    ASSERT_TRUE(u_Recorder->met_WaitFor([](const std::vector<FsEvent>& a) { return !a.empty(); }));
    // While the observer is held, make more events than the kernel keeps (two per file).
    for (long i = 0; i < i_MaxQueued / 2 + 200; ++i) {
        // With a limit of 16384 the loop makes 8192 + 200 = 8392 files, or 16784 events at two per
        // file, 400 more than fit. Each descriptor is closed at once, so the process does not run
        // out of them.
        const int i_Fd = open(p("f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(i_Fd, 0);
        close(i_Fd);
    }
    fs::create_directories(p("lost"));  // its creation is dropped by the full queue
    u_Recorder->met_Hold(false);
    // Allows 20 seconds, because thousands of queued events may have to pass through the callback
    // before the notice.
    ASSERT_TRUE(u_Recorder->met_WaitForOverflow(FsOverflowReason::QueueOverflow, 20000ms));

    // The observer watches again every folder that exists, the unreported one included.
    writeFile(p("lost/after.txt"));
    EXPECT_TRUE(u_Recorder->met_WaitForEvent(created(p("lost/after.txt")), 20000ms));
}

TEST_F(FsObserverTest, FolderThatCannotBeWatchedIsReported) {
    fs::create_directories(p("a"));
    // Folder a exists at the start and takes the second of the two allowed watches, so b and c
    // both arrive with none left.
    met_Start(FsObserverOptions{std::chrono::milliseconds(100), 2});  // the root and one more
    fs::create_directories(p("b"));
    fs::create_directories(p("c"));
    EXPECT_TRUE(u_Recorder->met_WaitForOverflow(FsOverflowReason::WatchFailed));
    // Reported items are still reported as created, watched or not.
    EXPECT_TRUE(u_Recorder->met_WaitForEvent(created(p("c"), true)));
}

}  // namespace

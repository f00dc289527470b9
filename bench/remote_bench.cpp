// The server-to-local service against the fake server on 127.0.0.1:
//  (a) a snapshot pass over 10 000 server files that are all already in place;
//  (b) a snapshot pass that downloads 1 000 small files into an empty folder, beside
//      the curl tool fetching the same files one after another (a fresh connection each,
//      as the client makes them) into a folder outside the watched one, and beside libcurl
//      taking each file through the client's durable steps before the next (temporary file,
//      flush, rename, folder flush); with the real folder watcher, and the peak thread count
//      and resident memory.
// Usage: remote_bench [--in-place N] [--downloads N]

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "remote/remote_device.h"
#include "utils/hash.h"
#include "utils/md5_stream.h"

namespace {

using Clock = std::chrono::steady_clock;

long statusValue(const char* s_Key) {
    std::ifstream u_In("/proc/self/status");
    std::string s_Line;
    while (std::getline(u_In, s_Line))
        if (s_Line.rfind(s_Key, 0) == 0) return std::atol(s_Line.c_str() + std::strlen(s_Key));
    return 0;
}

// Samples the thread count and resident memory while it lives.
class PeakSampler {
public:
    PeakSampler()
        : u_Thread([this] {
              while (!b_Stop.load()) {
                  i_Threads = std::max(i_Threads.load(), statusValue("Threads:"));
                  i_RssKb = std::max(i_RssKb.load(), statusValue("VmRSS:"));
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}
    ~PeakSampler() { met_Stop(); }
    void met_Stop() {
        b_Stop.store(true);
        if (u_Thread.joinable()) u_Thread.join();
    }
    std::atomic<long> i_Threads{0}, i_RssKb{0};

private:
    std::atomic<bool> b_Stop{false};
    std::thread u_Thread;
};

double seconds(Clock::time_point d_Start) {
    return std::chrono::duration<double>(Clock::now() - d_Start).count();
}

size_t writeBody(char* p_Data, size_t, size_t i_Size, void* p_Target) {
    auto& [i_Fd, u_Md5] = *static_cast<std::pair<int, Md5Stream*>*>(p_Target);
    u_Md5->met_Add(p_Data, i_Size);
    return write(i_Fd, p_Data, i_Size) == static_cast<ssize_t>(i_Size) ? i_Size : 0;
}

// The client's steps for each file, one file after another, with libcurl and the system calls
// alone; answers how many files arrived.
int curlInClientOrder(const std::string& s_Base, const std::string& s_Token,
                      const std::vector<std::int64_t>& a_Ids, const std::string& s_Dir) {
    mkdir(s_Dir.c_str(), 0755);
    const int i_DirFd = open(s_Dir.c_str(), O_RDONLY | O_DIRECTORY);
    curl_slist* p_Headers = curl_slist_append(nullptr, ("Authorization: Bearer " + s_Token).c_str());
    int i_Got = 0;
    for (std::size_t i = 0; i < a_Ids.size(); ++i) {
        const std::string s_Final = s_Dir + "/s" + std::to_string(i) + ".bin";
        const std::string s_Temp = s_Dir + "/.s" + std::to_string(i) + ".bin.0123456789ab.part";
        const std::string s_Url = s_Base + "/api/sync/download?file_id=" + std::to_string(a_Ids[i]);
        const int i_Fd = open(s_Temp.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        if (i_Fd < 0) continue;
        Md5Stream u_Md5;
        std::pair<int, Md5Stream*> u_Target{i_Fd, &u_Md5};
        CURL* p_Curl = curl_easy_init();
        curl_easy_setopt(p_Curl, CURLOPT_URL, s_Url.c_str());
        curl_easy_setopt(p_Curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(p_Curl, CURLOPT_HTTPHEADER, p_Headers);
        curl_easy_setopt(p_Curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(p_Curl, CURLOPT_WRITEFUNCTION, writeBody);
        curl_easy_setopt(p_Curl, CURLOPT_WRITEDATA, &u_Target);
        const bool b_Ok = curl_easy_perform(p_Curl) == CURLE_OK;
        curl_easy_cleanup(p_Curl);
        u_Md5.met_Hex();
        const timespec a_Times[2] = {{1714557600, 0}, {1714557600, 0}};
        const bool b_Durable = b_Ok && fdatasync(i_Fd) == 0 && futimens(i_Fd, a_Times) == 0;
        if (close(i_Fd) == 0 && b_Durable && std::rename(s_Temp.c_str(), s_Final.c_str()) == 0 &&
            fsync(i_DirFd) == 0)
            ++i_Got;
    }
    curl_slist_free_all(p_Headers);
    close(i_DirFd);
    return i_Got;
}

}  // namespace

int main(int argc, char** argv) {
    int i_InPlace = 10000, i_Downloads = 1000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string s_Arg = argv[i];
        if (s_Arg == "--in-place") i_InPlace = std::atoi(argv[i + 1]);
        if (s_Arg == "--downloads") i_Downloads = std::atoi(argv[i + 1]);
    }

    // (a) everything already in place: linked records, files on disk.
    {
        fake_quorvel::FakeQuorvelServer u_Server;
        u_Server.met_Start();
        u_Server.met_AddAccount("bench", "bench");
        remote_test::Device s(u_Server, SyncTiming{}, RemoteSyncTiming{}, "bench", "bench");
        {
            Connection u_Conn(s.s_Db);
            for (int i = 0; i < i_InPlace; ++i) {
                const std::string s_Name = "f" + std::to_string(i) + ".txt";
                const std::string s_Folder = "d" + std::to_string(i % 100);
                const std::string a_Content = "content " + std::to_string(i);
                const auto i_Id = u_Server.met_AddFile("bench", s_Name, s_Folder, a_Content, false);
                const QString s_Path = s.s_Root + "/" + QString::fromStdString(s_Folder + "/" + s_Name);
                test_support::fun_WriteFile(s_Path, QByteArray::fromStdString(a_Content));
                u_Conn.met_Execute(
                    QStringLiteral(
                        "INSERT INTO tbl_FileMetadata (s_Name, s_Hash, s_Type, s_RelativePath, "
                        "i_SizeBytes, d_LastModified, b_Deleted, i_ServerFileId) VALUES (?, ?, ?, ?, ?, "
                        "?, 0, ?)"),
                    {QString::fromStdString(s_Name), fun_FileMd5(s_Path), QStringLiteral("txt"),
                     QString::fromStdString(s_Folder), static_cast<long long>(a_Content.size()),
                     QStringLiteral("2024-01-01 00:00:00"), static_cast<long long>(i_Id)});
            }
            u_Conn.met_Commit();
        }
        s.u_Remote->u_SettingsRepo.met_SetLastSyncTimestamp("2000-01-01 00:00:00");
        double d_Elapsed = 0;
        {
            test_support::SilenceStdout u_Quiet;
            const auto d_Start = Clock::now();
            s.u_Remote->met_PollOnce();
            d_Elapsed = seconds(d_Start);
        }
        std::printf("(a) snapshot pass, %d files in place: %.2f s, %.1f us per entry, downloads %zu\n",
                    i_InPlace, d_Elapsed, 1e6 * d_Elapsed / i_InPlace,
                    u_Server.met_RequestsTo("/api/sync/download").size());
        std::printf("figure: snapshot pass %.1f us per entry in place; reference: none (goal <= 50)\n",
                    1e6 * d_Elapsed / i_InPlace);
    }

    // (b) downloads into an empty folder, beside curl.
    {
        fake_quorvel::FakeQuorvelServer u_Server;
        u_Server.met_Start();
        u_Server.met_AddAccount("bench", "bench");
        std::vector<std::int64_t> a_Ids;
        for (int i = 0; i < i_Downloads; ++i)
            a_Ids.push_back(u_Server.met_AddFile("bench", "s" + std::to_string(i) + ".bin", "",
                                                 std::string(4096, static_cast<char>('a' + i % 26)), false));
        remote_test::Device s(u_Server, SyncTiming{}, RemoteSyncTiming{}, "bench", "bench");
        // The real watcher on the folder, so that every write goes through the ignore set and its releases.
        if (!s.startWatcher()) std::printf("    (the folder watcher did not start)\n");
        const long i_ThreadsBefore = statusValue("Threads:");
        const long i_RssBefore = statusValue("VmRSS:");
        double d_Client = 0;
        long i_PeakThreads = 0, i_PeakRss = 0;
        {
            PeakSampler u_Peak;
            test_support::SilenceStdout u_Quiet;
            const auto d_Start = Clock::now();
            s.u_Remote->met_PollOnce();
            d_Client = seconds(d_Start);
            u_Peak.met_Stop();
            i_PeakThreads = u_Peak.i_Threads;
            i_PeakRss = u_Peak.i_RssKb;
        }
        const int i_Got = QDir(s.s_Root).entryList(QDir::Files).size();

        // curl: one process, every file in turn, a new connection for each. Its files go to a
        // folder of their own outside the watched one, so that the engine has nothing to upload.
        const std::string s_Token = u_Server.met_IssueToken("bench");
        test_support::TempDir u_CurlFolder;
        const std::string s_Dir = QDir(u_CurlFolder.met_Path()).absolutePath().toStdString();
        const std::string s_Config = s_Dir + "/urls.cfg";
        {
            std::ofstream u_Cfg(s_Config);
            for (std::size_t i = 0; i < a_Ids.size(); ++i)
                u_Cfg << "url = \"" << u_Server.met_BaseUrl() << "/api/sync/download?file_id=" << a_Ids[i]
                      << "\"\noutput = \"" << s_Dir << "/c" << i << ".bin\"\n";
        }
        const std::string s_Command = "curl -sS --http1.1 -H 'Connection: close' -H 'Authorization: Bearer " +
                                      s_Token + "' -K '" + s_Config + "'";
        const auto d_CurlStart = Clock::now();
        const int i_Status = std::system(s_Command.c_str());
        const double d_Curl = seconds(d_CurlStart);
        // curl with a sync per file: libcurl fetches the same files one after another, a fresh
        // connection each, and handles each as the client does before the next: the body to a
        // temporary file (its MD5 taken on the way), flushed, its time set, renamed into place,
        // the folder flushed.
        const auto d_SyncStart = Clock::now();
        const int i_Synced = curlInClientOrder(u_Server.met_BaseUrl(), s_Token, a_Ids, s_Dir + "/synced");
        const double d_CurlSynced = seconds(d_SyncStart);
        std::printf(
            "(b) %d downloads into an empty folder: client %.2f s (%.0f files/s, %d files), curl %.2f s "
            "(%.0f files/s, status %d), curl with a sync per file %.2f s (%.0f files/s, %d files)\n",
            i_Downloads, d_Client, i_Downloads / d_Client, i_Got, d_Curl, i_Downloads / d_Curl, i_Status,
            d_CurlSynced, i_Downloads / d_CurlSynced, i_Synced);
        std::printf(
            "figure: downloads %.0f files/s; reference: curl %.0f files/s, ratio %.2f; curl with a sync "
            "per file %.0f files/s, ratio %.2f (goal >= 0.5)\n",
            i_Downloads / d_Client, i_Downloads / d_Curl, d_Curl / d_Client, i_Downloads / d_CurlSynced,
            d_CurlSynced / d_Client);
        std::printf(
            "    threads before %ld, peak %ld (the fake server's own included); resident memory before %ld "
            "MiB, peak %ld MiB\n",
            i_ThreadsBefore, i_PeakThreads, i_RssBefore / 1024, i_PeakRss / 1024);
    }
    return 0;
}

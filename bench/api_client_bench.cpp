// Throughput and memory of the protocol client against the fake server on the
// loopback interface, each transfer beside the curl tool moving the same bytes
// to the same server in the same run:
//   - a single upload of 100 MiB,
//   - a chunked upload of 1 GiB,
//   - a download of 1 GiB.
// The server runs in a child process that only hashes and counts what it gets;
// each client transfer runs in a child process of its own, so that its peak
// resident memory (VmHWM) is its own.
//
// Usage: bench_api_client [--dir FOLDER] [--rounds N] [--single-mib N] [--large-mib N] [--download-only]

#include <QString>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "services/api_client.h"
#include "support/fake_quorvel_server.h"

namespace {

// Being 64 bits wide, it keeps the products made with it whole: --large-mib 4096 gives 4294967296
// bytes, one more than 32 bits can hold.
constexpr std::uint64_t C_i_MiB = 1024 * 1024;

// The key must start the line and carry its colon. atol then skips the blanks and stops at the
// unit, so "VmHWM:   20480 kB" with the key "VmHWM:" gives 20480. Without a matching line the
// answer is -1.
long statusKb(const char* s_Key) {
    std::ifstream u_In("/proc/self/status");
    std::string s_Line;
    while (std::getline(u_In, s_Line)) {
        if (s_Line.rfind(s_Key, 0) == 0) return std::atol(s_Line.c_str() + std::strlen(s_Key));
    }
    return -1;
}

std::string selfPath() {
    char a_Path[4096];
    // readlink writes no terminating zero, so one byte of the buffer is held back for the one
    // added below.
    const ssize_t n = readlink("/proc/self/exe", a_Path, sizeof a_Path - 1);
    if (n <= 0) throw std::runtime_error("cannot find this program");
    a_Path[n] = '\0';
    return a_Path;
}

// The parent's ends of the two pipes. The defaults, -1 and nullptr, tell reap that there is
// nothing to close.
struct Child {
    pid_t i_Pid = -1;
    FILE* p_Out = nullptr;  // its standard output
    int i_In = -1;          // its standard input
};

// The first argument names the program, which execvp looks up in PATH, so the list must not be
// empty. Standard error is not redirected: what the child complains about appears on this
// program's own.
Child spawn(const std::vector<std::string>& a_Args) {
    int a_OutPipe[2], a_InPipe[2];
    if (pipe(a_OutPipe) != 0 || pipe(a_InPipe) != 0) throw std::runtime_error("pipe failed");
    const pid_t i_Pid = fork();
    if (i_Pid < 0) throw std::runtime_error("fork failed");
    if (i_Pid == 0) {
        dup2(a_OutPipe[1], 1);
        dup2(a_InPipe[0], 0);
        // The child must not keep its own copy of the write end of its input pipe. With it open,
        // closing the parent's end would never show up as end of file, and the server's read loop
        // would not finish.
        close(a_OutPipe[0]);
        close(a_OutPipe[1]);
        close(a_InPipe[0]);
        close(a_InPipe[1]);
        std::vector<char*> a_Argv;
        for (const auto& s : a_Args) a_Argv.push_back(const_cast<char*>(s.c_str()));
        a_Argv.push_back(nullptr);
        execvp(a_Argv[0], a_Argv.data());
        // Reached only when execvp failed. _exit leaves without running the exit handlers or
        // flushing the output buffers copied from the parent; 127 is the shell's code for a
        // command that was not found.
        _exit(127);
    }
    // While the parent held this write end itself, readAll on the other end would never come to
    // the end of the output.
    close(a_OutPipe[1]);
    close(a_InPipe[0]);
    Child u_Child;
    u_Child.i_Pid = i_Pid;
    u_Child.p_Out = fdopen(a_OutPipe[0], "r");
    u_Child.i_In = a_InPipe[1];
    return u_Child;
}

// Returns only when the last writer has closed the pipe, which in practice means when the child
// has ended. Callers read first and wait afterwards: a child blocked on a full pipe would never
// exit.
std::string readAll(FILE* p) {
    std::string s;
    char a_Buffer[4096];
    size_t n;
    while ((n = std::fread(a_Buffer, 1, sizeof a_Buffer, p)) > 0) s.append(a_Buffer, n);
    return s;
}

// Waits for the child; answers its peak resident memory in KiB.
long reap(Child& u_Child, int* p_Status = nullptr) {
    // Closing the input comes before the wait because it is the signal on which the server child
    // stops; the other way round, both would wait for each other.
    if (u_Child.i_In >= 0) close(u_Child.i_In);
    int i_Status = 0;
    rusage u_Usage{};
    // wait4 reports the usage of this one child, not a maximum over all children so far. On Linux
    // ru_maxrss is already in KiB.
    wait4(u_Child.i_Pid, &i_Status, 0, &u_Usage);
    if (u_Child.p_Out) std::fclose(u_Child.p_Out);
    if (p_Status) *p_Status = i_Status;
    return u_Usage.ru_maxrss;
}

void writePatternFile(const std::string& s_Path, std::uint64_t i_Size) {
    std::ofstream u_Out(s_Path, std::ios::binary | std::ios::trunc);
    std::vector<char> a_Block(4 * C_i_MiB);
    // The fixed seed gives the same bytes in every run, so that runs can be compared.
    std::mt19937 u_Random(7);
    for (char& c : a_Block) c = static_cast<char>(u_Random() & 0xFF);
    for (std::uint64_t i_Done = 0; i_Done < i_Size;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(a_Block.size(), i_Size - i_Done));
        // A block is 4 MiB, or 2 to the power 22, so the shift yields the block's number: at
        // offset 8388608 it is 2. Only the low byte is kept, which is enough for the 256 blocks of
        // the default 1 GiB file.
        a_Block[0] = static_cast<char>(i_Done >> 22);  // no two blocks alike
        u_Out.write(a_Block.data(), static_cast<std::streamsize>(n));
        i_Done += n;
    }
    if (!u_Out) throw std::runtime_error("cannot write " + s_Path);
}

// The values must stay equal to those in metadataParts, so that the client and curl send the same
// fields.
UploadMetadata metadataFor(const std::string& s_Name, std::uint64_t i_Size) {
    UploadMetadata u;
    u.name = QString::fromStdString(s_Name);
    u.hash = QStringLiteral("00000000000000000000000000000000");
    u.type = QStringLiteral("bin");
    u.relative_path = QStringLiteral("bench");
    u.size = static_cast<std::int64_t>(i_Size);
    u.last_modified = QStringLiteral("2024-05-01 10:00:00");
    return u;
}

// The boundary is passed without its leading dashes, which are added here. Each part ends in a
// line break, so parts can simply be joined; the closing boundary is left to the caller.
std::string part(const std::string& b, const std::string& k, const std::string& v) {
    return "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
}

std::string metadataParts(const std::string& b, const std::string& s_Name, std::uint64_t i_Size) {
    return part(b, "name", s_Name) + part(b, "hash", "00000000000000000000000000000000") +
           part(b, "type", "bin") + part(b, "relative_path", "bench") +
           part(b, "size", std::to_string(i_Size)) + part(b, "last_modified", "2024-05-01 10:00:00");
}

// The body curl sends: the same layout as the client's, the payload copied from the source.
void writeBody(const std::string& s_Path, const std::string& a_Head, const std::string& s_Source,
               std::uint64_t i_Offset, std::uint64_t i_Size, const std::string& a_Tail) {
    std::ifstream u_In(s_Source, std::ios::binary);
    // The offset lets one large source file supply the payload of every chunk body. The caller
    // must choose a range that lies inside the source.
    u_In.seekg(static_cast<std::streamoff>(i_Offset));
    std::ofstream u_Out(s_Path, std::ios::binary | std::ios::trunc);
    u_Out << a_Head;
    std::vector<char> a_Buffer(4 * C_i_MiB);
    for (std::uint64_t i_Done = 0; i_Done < i_Size;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(a_Buffer.size(), i_Size - i_Done));
        u_In.read(a_Buffer.data(), static_cast<std::streamsize>(n));
        u_Out.write(a_Buffer.data(), static_cast<std::streamsize>(n));
        i_Done += n;
    }
    u_Out << a_Tail;
    if (!u_Out) throw std::runtime_error("cannot write " + s_Path);
}

// --- child: the server ---------------------------------------------------------

int runServer(std::uint64_t i_DownloadSize) {
    fake_quorvel::FakeQuorvelServer u_Server;
    u_Server.met_SetKeepContent(false);
    u_Server.met_SetRecordedBodyLimit(4096);
    u_Server.met_AddAccount("bench", "bench", fake_quorvel::AccountOptions{"", "user", 1ull << 40});
    u_Server.met_Start();
    const std::string s_Token = u_Server.met_IssueToken("bench", "bench-device");
    const std::int64_t i_Id = u_Server.met_AddGeneratedFile("bench", "big.bin", "bench", i_DownloadSize);
    // orchestrate parses this line with sscanf, so the order of port, token and file id must match
    // there, and the token must contain no blank.
    std::printf("READY %d %s %lld\n", u_Server.met_Port(), s_Token.c_str(), static_cast<long long>(i_Id));
    // Standard output is a pipe here and therefore fully buffered. Without the flush the line
    // would stay in this process while the orchestrator waits for it.
    std::fflush(stdout);
    char c;
    // The bytes themselves do not matter: the loop sleeps in read until the other end of standard
    // input is closed, which reap does. The kernel closes that end too if the orchestrator dies.
    while (read(0, &c, 1) > 0) {
    }
    u_Server.met_Stop();
    return 0;
}

// --- child: one client transfer --------------------------------------------------

int runPhase(const std::string& s_Phase, const std::string& s_Base, const std::string& s_Token,
             const std::string& s_Arg, const std::string& s_Name) {
    // The last two arguments change meaning with the phase. For an upload s_Arg is the file to
    // send and s_Name its name on the server; for a download s_Arg is the target path and s_Name
    // the file id in decimal.
    const ApiClient u_Client;
    const QString s_BaseQ = QString::fromStdString(s_Base);
    const QString s_TokenQ = QString::fromStdString(s_Token);
    // Taken after the client object exists and before the transfer, so that the growth shown later
    // leaves out what the program and its libraries already occupy.
    const long i_RssBefore = statusKb("VmRSS:");
    std::freopen("/dev/null", "w", stdout);  // the chunk lines are not ours to print here
    const auto d_Start = std::chrono::steady_clock::now();
    ServerCallResult r;
    std::uint64_t i_Bytes = 0;
    if (s_Phase == "single" || s_Phase == "chunked") {
        struct stat u_Stat {};
        stat(s_Arg.c_str(), &u_Stat);
        i_Bytes = static_cast<std::uint64_t>(u_Stat.st_size);
        const UploadMetadata u_Meta = metadataFor(s_Name, i_Bytes);
        const QString s_Url = s_BaseQ + QStringLiteral("/api/files/upload");
        r = s_Phase == "single"
                ? u_Client.met_UploadFile(s_Url, s_TokenQ, QString::fromStdString(s_Arg), u_Meta)
                : u_Client.met_UploadFileChunked(s_Url, s_TokenQ, QString::fromStdString(s_Arg), u_Meta);
    } else {
        r = u_Client.met_DownloadFile(s_BaseQ, s_TokenQ, std::stoll(s_Name), QString::fromStdString(s_Arg));
        i_Bytes = static_cast<std::uint64_t>(r.file_size.value_or(0));
    }
    const double d_Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - d_Start).count();
    // The kernel's high-water mark for this process, which never falls, so reading it after the
    // transfer still catches a peak in the middle. It is read once the duration is fixed and adds
    // nothing to it.
    const long i_Hwm = statusKb("VmHWM:");
    std::FILE* p_Out = std::fopen("/dev/stderr", "w");
    // The error text comes last because it may contain blanks: clientRun reads the five numbers
    // one by one and takes the rest of the line as the error. A dash stands for no error.
    std::fprintf(p_Out, "RESULT %d %llu %.6f %ld %ld %s\n", r.success ? 1 : 0,
                 static_cast<unsigned long long>(i_Bytes), d_Seconds, i_RssBefore, i_Hwm,
                 r.error.value_or(QStringLiteral("-")).toStdString().c_str());
    std::fclose(p_Out);
    return r.success ? 0 : 1;
}

// --- the orchestrator -----------------------------------------------------------

struct Measure {
    bool b_Ok = false;
    double d_Seconds = 0;
    std::uint64_t i_Bytes = 0;
    long i_RssBeforeKb = 0;
    long i_PeakKb = 0;
    std::string s_Error;
    // A run without a measured time has the rate 0 instead of a division by zero, and report and
    // ratioSpread take 0 as "no ratio". 1073741824 bytes in 2 seconds give 1024 / 2 = 512.
    double met_MiBps() const {
        return d_Seconds > 0 ? static_cast<double>(i_Bytes) / C_i_MiB / d_Seconds : 0;
    }
};

Measure clientRun(const std::string& s_Self, const std::vector<std::string>& a_Args) {
    // The result line comes on the child's standard error, kept apart from its output.
    int a_Err[2];
    if (pipe(a_Err) != 0) throw std::runtime_error("pipe failed");
    const pid_t i_Pid = fork();
    if (i_Pid == 0) {
        dup2(a_Err[1], 2);
        close(a_Err[0]);
        close(a_Err[1]);
        // main hands exactly five values after --phase to runPhase, so a_Args must hold the phase,
        // base address, token, path and name, in this order.
        std::vector<std::string> a_All{s_Self, "--phase"};
        a_All.insert(a_All.end(), a_Args.begin(), a_Args.end());
        std::vector<char*> a_Argv;
        for (auto& s : a_All) a_Argv.push_back(s.data());
        a_Argv.push_back(nullptr);
        execv(a_Argv[0], a_Argv.data());
        _exit(127);
    }
    close(a_Err[1]);
    FILE* p_Err = fdopen(a_Err[0], "r");
    const std::string s_Text = readAll(p_Err);
    std::fclose(p_Err);
    int i_Status = 0;
    waitpid(i_Pid, &i_Status, 0);
    Measure m;
    // The line is searched for, not expected at the start, since other messages may precede it on
    // standard error. If it is missing, for example after a crash, all the text read becomes the
    // error.
    const std::size_t i_At = s_Text.find("RESULT ");
    if (i_At == std::string::npos) {
        m.s_Error = "no result: " + s_Text;
        return m;
    }
    std::istringstream u_In(s_Text.substr(i_At + 7));
    int i_Ok = 0;
    // "1 104857600 0.250000 30720 61440 -" reads as a success with 100 MiB in a quarter of a
    // second, so 400 MiB/s, 30 MiB resident before and a peak of 60 MiB.
    u_In >> i_Ok >> m.i_Bytes >> m.d_Seconds >> m.i_RssBeforeKb >> m.i_PeakKb;
    std::getline(u_In, m.s_Error);
    m.b_Ok = i_Ok == 1;
    return m;
}

Measure curlRun(const std::vector<std::string>& a_Args, std::uint64_t i_Bytes) {
    // The doubled backslashes leave it to curl to turn \n into a line break. The leading one puts
    // TIME at the start of a line, where the loop below looks for it.
    std::vector<std::string> a_All{"curl", "-sS", "--http1.1", "-w", "\\nTIME %{time_total}\\n"};
    a_All.insert(a_All.end(), a_Args.begin(), a_Args.end());
    Child u_Child = spawn(a_All);
    const std::string s_Out = readAll(u_Child.p_Out);
    u_Child.p_Out = nullptr;
    int i_Status = 0;
    Measure m;
    m.i_PeakKb = reap(u_Child, &i_Status);
    m.i_Bytes = i_Bytes;
    std::istringstream u_In(s_Out);
    std::string s_Line;
    // One time per transfer; the total is their sum.
    while (std::getline(u_In, s_Line))
        if (s_Line.rfind("TIME ", 0) == 0) m.d_Seconds += std::stod(s_Line.substr(5));
    // Success needs a normal exit, the code 0 and a time above zero, so output without a TIME line
    // counts as a failure.
    m.b_Ok = WIFEXITED(i_Status) && WEXITSTATUS(i_Status) == 0 && m.d_Seconds > 0;
    if (!m.b_Ok) m.s_Error = "curl failed: " + s_Out;
    return m;
}

void report(const char* s_What, const Measure& u_Client, const Measure& u_Curl) {
    std::printf(
        "%-22s client %8.1f MiB/s  curl %8.1f MiB/s  ratio %.2f   client peak %ld MiB (before %ld MiB, "
        "growth %ld MiB)"
        "  curl peak %ld MiB\n",
        s_What, u_Client.met_MiBps(), u_Curl.met_MiBps(),
        u_Curl.met_MiBps() > 0 ? u_Client.met_MiBps() / u_Curl.met_MiBps() : 0.0, u_Client.i_PeakKb / 1024,
        u_Client.i_RssBeforeKb / 1024, (u_Client.i_PeakKb - u_Client.i_RssBeforeKb) / 1024,
        u_Curl.i_PeakKb / 1024);
    if (!u_Client.b_Ok) std::printf("  client failed: %s\n", u_Client.s_Error.c_str());
    if (!u_Curl.b_Ok) std::printf("  curl failed: %s\n", u_Curl.s_Error.c_str());
}

// The result can mix rounds: 480 MiB/s with a 70 MiB peak and 500 MiB/s with a 60 MiB peak become
// 500 MiB/s with 70 MiB. If no round succeeded, the first one stays, with its error. An empty list
// gives a failed measure full of zeros.
Measure best(const std::vector<Measure>& a) {
    if (a.empty()) return {};
    Measure m = a.front();
    for (const Measure& x : a)
        if (x.b_Ok && (!m.b_Ok || x.met_MiBps() > m.met_MiBps())) m = x;
    // Memory: the worst of the rounds.
    for (const Measure& x : a) {
        if (x.i_PeakKb > m.i_PeakKb) {
            m.i_PeakKb = x.i_PeakKb;
            // The starting value moves along with the peak, so that the growth computed from the
            // two belongs to a single round.
            m.i_RssBeforeKb = x.i_RssBeforeKb;
        }
    }
    return m;
}

double secondsOf(const std::function<void()>& f_Work) {
    const auto d_Start = std::chrono::steady_clock::now();
    f_Work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - d_Start).count();
}

void flushFile(const std::string& s_Path) {
    // A read-only descriptor is enough: fsync flushes the file's data whichever process wrote it,
    // here curl or tee. A file that cannot be opened is passed over.
    const int i_Fd = open(s_Path.c_str(), O_RDONLY);
    if (i_Fd >= 0) {
        fsync(i_Fd);
        close(i_Fd);
    }
}

// The client's rate over the reference's, round by round (each pair from the same round):
// "min / median / max".
std::string ratioSpread(const std::vector<Measure>& a_Client, const std::vector<Measure>& a_Reference) {
    // Pairs are formed by index, so both lists must have gained one entry in every round. A pair
    // with a failed side is dropped.
    std::vector<double> a_Ratios;
    for (std::size_t i = 0; i < a_Client.size() && i < a_Reference.size(); ++i)
        if (a_Client[i].b_Ok && a_Reference[i].b_Ok && a_Reference[i].met_MiBps() > 0)
            a_Ratios.push_back(a_Client[i].met_MiBps() / a_Reference[i].met_MiBps());
    if (a_Ratios.empty()) return "-";
    std::sort(a_Ratios.begin(), a_Ratios.end());
    char a_Text[64];
    // For an even count the median is the upper of the two middle values: with four ratios, index
    // 2, the third. Ratios of 1.10, 0.90 and 0.95 print as "0.90 / 0.95 / 1.10".
    std::snprintf(a_Text, sizeof a_Text, "%.2f / %.2f / %.2f", a_Ratios.front(),
                  a_Ratios[a_Ratios.size() / 2], a_Ratios.back());
    return a_Text;
}

int orchestrate(const std::string& s_Dir, int i_Rounds, std::uint64_t i_Single, std::uint64_t i_Large,
                bool b_DownloadOnly) {
    const std::string s_Self = selfPath();
    // The result is ignored because the folder may already exist. If it could not be made, writing
    // the first pattern file throws.
    mkdir(s_Dir.c_str(), 0755);
    std::printf("Work folder %s; single upload %llu MiB, chunked upload and download %llu MiB, %d rounds\n",
                s_Dir.c_str(), static_cast<unsigned long long>(i_Single / C_i_MiB),
                static_cast<unsigned long long>(i_Large / C_i_MiB), i_Rounds);
    std::fflush(stdout);

    const std::string s_SingleFile = s_Dir + "/single.bin";
    const std::string s_LargeFile = s_Dir + "/large.bin";
    writePatternFile(s_SingleFile, i_Single);
    writePatternFile(s_LargeFile, i_Large);

    Child u_Server = spawn({s_Self, "--server", std::to_string(i_Large)});
    char a_Line[512] = {};
    if (!std::fgets(a_Line, sizeof a_Line, u_Server.p_Out))
        throw std::runtime_error("the server did not start");
    int i_Port = 0;
    char a_Token[256] = {};
    long long i_FileId = 0;
    // The width 255 leaves room for the terminating zero in a_Token.
    std::sscanf(a_Line, "READY %d %255s %lld", &i_Port, a_Token, &i_FileId);
    const std::string s_Base = "http://127.0.0.1:" + std::to_string(i_Port);
    const std::string s_Token = a_Token;
    const std::string s_Auth = "Authorization: Bearer " + s_Token;

    // curl's bodies, prepared before any clock runs.
    const std::string b = "0123456789abcdef0123456789abcdef";
    const std::string s_Tail = "\r\n--" + b + "--";
    const std::string s_FileHead =
        "--" + b +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"single.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n";
    writeBody(s_Dir + "/curl-single.body", metadataParts(b, "curl-single.bin", i_Single) + s_FileHead,
              s_SingleFile, 0, i_Single, s_Tail);
    const std::uint64_t i_Chunk = static_cast<std::uint64_t>(C_i_ChunkSizeBytes);
    // Rounds up: two full chunks and one byte make three chunks, the last with a single byte. An
    // empty file still needs one chunk, since the last chunk carries the metadata.
    const std::uint64_t i_Count = std::max<std::uint64_t>(1, (i_Large + i_Chunk - 1) / i_Chunk);
    std::vector<std::string> a_ChunkArgs;
    for (std::uint64_t i = 0; i < i_Count; ++i) {
        const std::uint64_t i_Off = i * i_Chunk;
        const std::uint64_t n = std::min(i_Chunk, i_Large - i_Off);
        std::string a_Head = part(b, "upload_id", "curl" + std::string(28, '0')) +
                             part(b, "chunk_index", std::to_string(i)) +
                             part(b, "total_chunks", std::to_string(i_Count));
        if (i + 1 == i_Count) a_Head += metadataParts(b, "curl-large.bin", i_Large);
        a_Head += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"chunk_" +
                  std::to_string(i) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
        const std::string s_Body = s_Dir + "/curl-chunk-" + std::to_string(i) + ".body";
        writeBody(s_Body, a_Head, s_LargeFile, i_Off, n, s_Tail);
        // Three entries per chunk: the option, the body file and the address. The round loop walks
        // this list in steps of three, so the two must change together.
        a_ChunkArgs.insert(a_ChunkArgs.end(), {"-T", s_Body, s_Base + "/api/files/upload-chunk"});
    }
    // -T alone would send a PUT, hence the explicit POST. The empty Expect header keeps curl from
    // asking for a "100 Continue" before the body, and the response goes to /dev/null so that only
    // the TIME line is left to parse.
    const std::vector<std::string> a_PostArgs{
        "-X",   "POST", "-o",      "/dev/null", "-H",
        s_Auth, "-H",   "Expect:", "-H",        "Content-Type: multipart/form-data; boundary=" + b};

    std::vector<Measure> a_SingleClient, a_SingleCurl, a_ChunkClient, a_ChunkCurl, a_DownClient, a_DownCurl,
        a_DownCurlFlushed, a_DownCurlSame, a_DownCurlPiped;
    for (int i_Round = 0; i_Round < i_Rounds; ++i_Round) {
        if (!b_DownloadOnly) {
            a_SingleClient.push_back(
                clientRun(s_Self, {"single", s_Base, s_Token, s_SingleFile, "client-single.bin"}));
            std::vector<std::string> a_Args = a_PostArgs;
            a_Args.insert(a_Args.end(), {"-T", s_Dir + "/curl-single.body", s_Base + "/api/files/upload"});
            a_SingleCurl.push_back(curlRun(a_Args, i_Single));

            a_ChunkClient.push_back(
                clientRun(s_Self, {"chunked", s_Base, s_Token, s_LargeFile, "client-large.bin"}));
            // One curl per chunk: a fresh connection for each, as the client makes it.
            Measure u_Chunks;
            // Starts as a success that any failed chunk turns off. Times add up because the curls
            // run one after another; for the same reason the peak is the largest of them, not
            // their sum.
            u_Chunks.b_Ok = true;
            u_Chunks.i_Bytes = i_Large;
            for (std::size_t i = 0; i < a_ChunkArgs.size(); i += 3) {
                a_Args = a_PostArgs;
                a_Args.insert(a_Args.end(), a_ChunkArgs.begin() + static_cast<std::ptrdiff_t>(i),
                              a_ChunkArgs.begin() + static_cast<std::ptrdiff_t>(i + 3));
                // Zero bytes, as the size of the whole file is already set on the sum.
                const Measure u_One = curlRun(a_Args, 0);
                u_Chunks.d_Seconds += u_One.d_Seconds;
                u_Chunks.i_PeakKb = std::max(u_Chunks.i_PeakKb, u_One.i_PeakKb);
                if (!u_One.b_Ok) {
                    u_Chunks.b_Ok = false;
                    u_Chunks.s_Error = u_One.s_Error;
                }
            }
            a_ChunkCurl.push_back(u_Chunks);
        }

        const std::string s_DownClient = s_Dir + "/down-client.bin";
        const std::string s_DownCurl = s_Dir + "/down-curl.bin";
        a_DownClient.push_back(
            clientRun(s_Self, {"download", s_Base, s_Token, s_DownClient, std::to_string(i_FileId)}));
        a_DownCurl.push_back(curlRun({"-o", s_DownCurl, "-H", s_Auth,
                                      s_Base + "/api/sync/download?file_id=" + std::to_string(i_FileId)},
                                     i_Large));
        // The client makes the file durable and takes its MD5 before it replaces the target;
        // curl does neither. The same work for curl, one step after another: its time, the
        // file's MD5 (md5sum) and flushing it to disk.
        Measure u_Flushed = a_DownCurl.back();
        Measure u_Same = a_DownCurl.back();
        u_Flushed.d_Seconds += secondsOf([&] { flushFile(s_DownCurl); });
        u_Same.d_Seconds += secondsOf([&] {
            if (std::system(("md5sum '" + s_DownCurl + "' > /dev/null").c_str()) != 0) u_Same.b_Ok = false;
            flushFile(s_DownCurl);
        });
        a_DownCurlFlushed.push_back(u_Flushed);
        a_DownCurlSame.push_back(u_Same);
        // Removed so that tee, like curl before it, writes a new file.
        std::remove(s_DownCurl.c_str());
        // The same work with the hash beside the transfer, as the tools allow: curl into tee,
        // which writes the file and feeds md5sum, then the flush.
        Measure u_Piped;
        u_Piped.i_Bytes = i_Large;
        u_Piped.b_Ok = true;
        // This is the wall time of the whole pipeline, including the start of the shell and the
        // tools, whereas curlRun takes the time curl reports for its transfer.
        u_Piped.d_Seconds = secondsOf([&] {
            const std::string s_Command = "curl -sS --http1.1 -H '" + s_Auth + "' '" + s_Base +
                                          "/api/sync/download?file_id=" + std::to_string(i_FileId) +
                                          "' | tee '" + s_DownCurl + "' | md5sum > /dev/null";
            // Without pipefail the status would be that of md5sum alone, and a failed curl would
            // pass unnoticed. bash is named because system runs sh, which need not know the
            // option.
            if (std::system(("bash -o pipefail -c \"" + s_Command + "\"").c_str()) != 0) u_Piped.b_Ok = false;
            flushFile(s_DownCurl);
        });
        if (!u_Piped.b_Ok) u_Piped.s_Error = "curl | tee | md5sum failed";
        a_DownCurlPiped.push_back(u_Piped);
        std::remove(s_DownClient.c_str());
        std::remove(s_DownCurl.c_str());
    }
    reap(u_Server);

    std::printf("\nBest rate of %d rounds; peak memory is the highest of the rounds.\n", i_Rounds);
    if (!b_DownloadOnly) {
        report("single upload", best(a_SingleClient), best(a_SingleCurl));
        report("chunked upload", best(a_ChunkClient), best(a_ChunkCurl));
    }
    report("download", best(a_DownClient), best(a_DownCurl));
    report("download (curl+fsync)", best(a_DownClient), best(a_DownCurlFlushed));
    report("download (same work)", best(a_DownClient), best(a_DownCurlSame));
    report("download (piped)", best(a_DownClient), best(a_DownCurlPiped));
    // With --download-only the chunk lists are empty, so the upload peak in the next line prints
    // as 0.
    const Measure u_Chunked = best(a_ChunkClient);
    const Measure u_Down = best(a_DownClient);
    // The goals are only printed; missing one does not change the exit code. Chunks of 10 MiB, for
    // example, would allow 3 * 10 + 40 = 70 MiB.
    std::printf(
        "\nGoals: rate >= 0.90 of curl's; chunked upload peak <= %llu MiB (3 chunks + 40 MiB): %ld MiB; "
        "download growth <= 20 MiB: %ld MiB\n",
        static_cast<unsigned long long>((3 * i_Chunk) / C_i_MiB + 40), u_Chunked.i_PeakKb / 1024,
        (u_Down.i_PeakKb - u_Down.i_RssBeforeKb) / 1024);

    std::printf(
        "figure: download %.1f MiB/s; reference: curl to a file, md5sum, fsync %.1f MiB/s, ratio %s per "
        "round "
        "(goal >= 0.9); curl | tee file | md5sum, fsync %.1f MiB/s, ratio %s; curl alone %.1f MiB/s, ratio "
        "%s\n",
        best(a_DownClient).met_MiBps(), best(a_DownCurlSame).met_MiBps(),
        ratioSpread(a_DownClient, a_DownCurlSame).c_str(), best(a_DownCurlPiped).met_MiBps(),
        ratioSpread(a_DownClient, a_DownCurlPiped).c_str(), best(a_DownCurl).met_MiBps(),
        ratioSpread(a_DownClient, a_DownCurl).c_str());

    std::remove(s_SingleFile.c_str());
    std::remove(s_LargeFile.c_str());
    std::remove((s_Dir + "/curl-single.body").c_str());
    for (std::uint64_t i = 0; i < i_Count; ++i)
        std::remove((s_Dir + "/curl-chunk-" + std::to_string(i) + ".body").c_str());
    // rmdir removes only an empty folder, so one given with --dir that holds other files stays.
    rmdir(s_Dir.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    try {
        // The program starts itself again in these two roles, so they are checked before the
        // user's options. A missing value makes at() throw, which ends in the message and exit
        // code 1 below.
        if (!a.empty() && a[0] == "--server") return runServer(std::stoull(a.at(1)));
        if (!a.empty() && a[0] == "--phase") return runPhase(a.at(1), a.at(2), a.at(3), a.at(4), a.at(5));
        std::string s_Dir;
        int i_Rounds = 3;
        std::uint64_t i_Single = 100 * C_i_MiB, i_Large = 1024 * C_i_MiB;
        bool b_DownloadOnly = false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i] == "--download-only") b_DownloadOnly = true;
        // The flag has no value, so it must go before the rest is read in pairs; left in front of
        // "--rounds 5", it would shift every pair by one.
        std::erase(a, std::string("--download-only"));
        // Unknown names are skipped together with their value, and a last name without a value is
        // ignored.
        for (std::size_t i = 0; i + 1 < a.size(); i += 2) {
            if (a[i] == "--dir")
                s_Dir = a[i + 1];
            else if (a[i] == "--rounds")
                i_Rounds = std::stoi(a[i + 1]);
            else if (a[i] == "--single-mib")
                i_Single = std::stoull(a[i + 1]) * C_i_MiB;
            else if (a[i] == "--large-mib")
                i_Large = std::stoull(a[i + 1]) * C_i_MiB;
        }
        // The process id in the default name keeps runs at the same time out of each other's
        // files.
        if (s_Dir.empty()) {
            const char* s_Tmp = std::getenv("TMPDIR");
            s_Dir =
                std::string(s_Tmp && *s_Tmp ? s_Tmp : "/tmp") + "/quorvel-bench-" + std::to_string(getpid());
        }
        // Zero or negative rounds become one, so the download lists are never empty.
        return orchestrate(s_Dir, std::max(1, i_Rounds), i_Single, i_Large, b_DownloadOnly);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_api_client: %s\n", e.what());
        return 1;
    }
}

// MD5 throughput of fun_FileMd5 against md5sum on the same file, both reading
// from the page cache: writes a test file (1 GiB by default) into a temporary
// folder, reads it once to warm the cache, then times each tool three times and
// keeps the best run.
//
// Usage: md5_bench [size in MiB]   (or QUORVEL_BENCH_MD5_MIB; default 1024)

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "utils/hash.h"

namespace {

constexpr int C_i_Runs = 3;
constexpr qint64 C_i_MiB = 1024 * 1024;

// Pseudo-random bytes, one MiB at a time, so that no block repeats the one before.
bool writeTestFile(const QString& s_Path, qint64 i_MiB) {
    QFile u_File(s_Path);
    if (!u_File.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    QByteArray a_Block(C_i_MiB, Qt::Uninitialized);
    quint64 i_State = 0x9e3779b97f4a7c15ull;
    for (qint64 i = 0; i < i_MiB; ++i) {
        auto* p = reinterpret_cast<quint64*>(a_Block.data());
        for (qint64 j = 0; j < C_i_MiB / 8; ++j) {
            i_State ^= i_State << 13;
            i_State ^= i_State >> 7;
            i_State ^= i_State << 17;
            p[j] = i_State;
        }
        if (u_File.write(a_Block) != a_Block.size()) return false;
    }
    return u_File.flush();
}

// Reads the whole file once so that both tools then read from memory.
void warmCache(const QString& s_Path) {
    QFile u_File(s_Path);
    if (!u_File.open(QIODevice::ReadOnly)) return;
    QByteArray a_Buffer(C_i_MiB, Qt::Uninitialized);
    while (u_File.read(a_Buffer.data(), a_Buffer.size()) > 0) {
    }
}

QString runMd5sum(const QString& s_Path) {
    QProcess u_Process;
    u_Process.start(QStringLiteral("md5sum"), {s_Path});
    if (!u_Process.waitForFinished(-1) || u_Process.exitCode() != 0) return QString();
    return QString::fromLatin1(u_Process.readAllStandardOutput()).section(QLatin1Char(' '), 0, 0);
}

// Best wall-clock seconds of C_i_Runs runs; the digest of the last run goes to s_Digest.
double bestOf(const std::function<QString()>& u_Run, QString& s_Digest) {
    double d_Best = 1e300;
    for (int i = 0; i < C_i_Runs; ++i) {
        const auto d_Start = std::chrono::steady_clock::now();
        s_Digest = u_Run();
        const double d_Seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - d_Start).count();
        d_Best = std::min(d_Best, d_Seconds);
    }
    return d_Best;
}

}  // namespace

int main(int argc, char** argv) {
    const char* s_Size = argc > 1 ? argv[1] : std::getenv("QUORVEL_BENCH_MD5_MIB");
    const qint64 i_MiB = s_Size ? std::max(1LL, std::atoll(s_Size)) : 1024;
    QTemporaryDir u_Dir;
    if (!u_Dir.isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    const QString s_Path = u_Dir.filePath(QStringLiteral("md5-bench.bin"));
    std::printf("Writing %lld MiB test file in %s ...\n", static_cast<long long>(i_MiB),
                u_Dir.path().toLocal8Bit().constData());
    std::fflush(stdout);
    if (!writeTestFile(s_Path, i_MiB)) {
        std::fprintf(stderr, "cannot write %s\n", s_Path.toLocal8Bit().constData());
        return 1;
    }
    warmCache(s_Path);

    QString s_Reference;
    const double d_Md5sum = bestOf([&] { return runMd5sum(s_Path); }, s_Reference);
    if (s_Reference.isEmpty()) {
        std::fprintf(stderr, "md5sum failed or is missing\n");
        return 1;
    }
    QString s_Ours;
    const double d_Ours = bestOf([&] { return fun_FileMd5(s_Path); }, s_Ours);

    const double d_Size = static_cast<double>(i_MiB);
    const double d_RateMd5sum = d_Size / d_Md5sum;
    const double d_RateOurs = d_Size / d_Ours;
    std::printf("file size      : %lld MiB (best of %d runs each, page cache warm)\n",
                static_cast<long long>(i_MiB), C_i_Runs);
    std::printf("md5sum         : %8.1f MiB/s  (%.3f s)  %s\n", d_RateMd5sum, d_Md5sum,
                s_Reference.toLatin1().constData());
    std::printf("fun_FileMd5    : %8.1f MiB/s  (%.3f s)  %s\n", d_RateOurs, d_Ours,
                s_Ours.toLatin1().constData());
    std::printf("ratio          : %.3f of md5sum's rate (goal: at least 0.95)\n", d_RateOurs / d_RateMd5sum);
    if (s_Ours != s_Reference) {
        std::fprintf(stderr, "digests differ\n");
        return 1;
    }
    return 0;
}

// fun_FileMd5: the digest of a file's bytes across chunk boundaries, in lower
// case, and its two kinds of failure.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "store_test_util.h"
#include "support/test_support.h"
#include "utils/hash.h"
#include "utils/md5_stream.h"

using namespace test_support;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Bytes that differ from chunk to chunk, so that a chunk read twice or skipped shows.
QByteArray patterned(qsizetype i_Size) {
    // The buffer starts uninitialized, which is fine only because the loop writes every index; a
    // size of 0 gives an empty array.
    QByteArray a_Bytes(i_Size, Qt::Uninitialized);
    // The fixed start value makes the bytes the same on every run, so a failing size can be
    // reproduced, and a shorter pattern is a prefix of a longer one.
    quint32 i_State = 0x12345678u;
    for (qsizetype i = 0; i < i_Size; ++i) {
        i_State = i_State * 1664525u + 1013904223u;
        // The top eight bits are taken because the low bits of such a generator repeat quickly:
        // the lowest byte has a cycle of 256 steps, which divides 8192, so every 8192-byte chunk
        // would be identical and a skipped or repeated chunk could go unnoticed.
        a_Bytes[i] = static_cast<char>(i_State >> 24);
    }
    return a_Bytes;
}

// Hashes the content in one call, with no chunks involved, as the reference for the chunked code.
// toHex gives lower case, so comparing with it also checks the case.
QString md5Of(const QByteArray& a_Bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(a_Bytes, QCryptographicHash::Md5).toHex());
}

}  // namespace

TEST(FileMd5, KnownDigests) {
    TempDir u_Dir;
    const std::pair<QByteArray, const char*> a_Cases[] = {
        {QByteArray(), "d41d8cd98f00b204e9800998ecf8427e"},
        {QByteArray("abc"), "900150983cd24fb0d6963f7d28e17f72"},
        {QByteArray("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6"},
        {QByteArray(8192, 'a'), "221994040b14294bdf7fbc128e66633c"},
    };
    // Numbers the files f0, f1 and so on, so that each case reads a file of its own.
    int i_File = 0;
    for (const auto& [a_Bytes, s_Digest] : a_Cases) {
        SCOPED_TRACE(a_Bytes.size());
        const QString s_Path = u_Dir.met_File(QStringLiteral("f%1").arg(i_File++));
        fun_WriteFile(s_Path, a_Bytes);
        // Checks the reference against the fixed digest as well, since the later tests trust md5Of
        // for content that has no literal digest.
        EXPECT_EQ(md5Of(a_Bytes), QString::fromLatin1(s_Digest)) << "reference digest";
        EXPECT_EQ(fun_FileMd5(s_Path), QString::fromLatin1(s_Digest));
    }
}

TEST(FileMd5, SizesAroundTheChunkBoundaryHashLikeTheWholeContent) {
    // The sizes below are written for this chunk size. If the constant changes, the test stops
    // here instead of passing with sizes that no longer straddle a boundary.
    ASSERT_EQ(C_i_ChunkSize, 8192);
    TempDir u_Dir;
    // Covers less than a chunk, exact multiples and a short tail: 3 * 8192 + 17 is three full
    // chunks and 17 bytes, while 1 << 20 is exactly 128 chunks.
    const qsizetype a_Sizes[] = {1, 8191, 8192, 8193, 2 * 8192, 3 * 8192 + 17, 1 << 20, (1 << 20) + 1};
    for (const qsizetype i_Size : a_Sizes) {
        SCOPED_TRACE(i_Size);
        const QByteArray a_Bytes = patterned(i_Size);
        const QString s_Path = u_Dir.met_File(QStringLiteral("data-%1.bin").arg(i_Size));
        fun_WriteFile(s_Path, a_Bytes);
        const QString s_Digest = fun_FileMd5(s_Path);
        EXPECT_EQ(s_Digest, md5Of(a_Bytes));
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(s_Digest).hasMatch())
            << s_Digest.toStdString();
    }
}

TEST(FileMd5, UnicodeAndBlankPathsWork) {
    TempDir u_Dir;
    const QString s_Path = u_Dir.met_File(QStringLiteral("Über ordner/résumé 文件.txt"));
    fun_WriteFile(s_Path, "abc");
    // This is the digest of "abc" from KnownDigests, so a mismatch here points to the path
    // handling, not to the hashing.
    EXPECT_EQ(fun_FileMd5(s_Path), QStringLiteral("900150983cd24fb0d6963f7d28e17f72"));
}

TEST(FileMd5, AMissingFileFailsAsNotFoundWithThePath) {
    TempDir u_Dir;
    const QString s_Path = u_Dir.met_File(QStringLiteral("gone/missing.txt"));
    try {
        fun_FileMd5(s_Path);
        // FAIL records the failure and returns from the test; the handler below sees only what
        // fun_FileMd5 throws.
        FAIL() << "expected a failure";
    } catch (const FileError& e) {
        EXPECT_TRUE(e.met_IsNotFound());
        EXPECT_EQ(std::string(e.what()), "File not found: " + s_Path.toStdString());
    }
}

TEST(FileMd5, ABrokenLinkCountsAsMissing) {
    TempDir u_Dir;
    const QString s_Link = u_Dir.met_File(QStringLiteral("link"));
    // The link itself exists but its target does not. The message must name the link, the path the
    // caller passed, and not the target.
    ASSERT_TRUE(QFile::link(u_Dir.met_File(QStringLiteral("nowhere")), s_Link));
    try {
        fun_FileMd5(s_Link);
        FAIL() << "expected a failure";
    } catch (const FileError& e) {
        EXPECT_TRUE(e.met_IsNotFound());
        EXPECT_EQ(std::string(e.what()), "File not found: " + s_Link.toStdString());
    }
}

TEST(FileMd5, AFolderFailsWithTheFileSystemsError) {
    TempDir u_Dir;
    try {
        fun_FileMd5(u_Dir.met_Path());
        FAIL() << "a folder has no digest";
    } catch (const FileError& e) {
        // The folder exists, so reporting it as not found would mislead a caller that treats
        // missing files differently.
        EXPECT_FALSE(e.met_IsNotFound());
        EXPECT_THAT(e.what(), ::testing::Not(StartsWith("File not found")));
        EXPECT_THAT(e.what(), HasSubstr("Is a directory"));
        EXPECT_THAT(e.what(), HasSubstr(u_Dir.met_Path().toStdString()));
    }
}

TEST(FileMd5, AnUnreadableFileFailsWithTheFileSystemsError) {
    TempDir u_Dir;
    const QString s_Path = u_Dir.met_File(QStringLiteral("locked.bin"));
    fun_WriteFile(s_Path, "secret");
    // An empty permission set takes the read bit from the owner too, so a run without root is
    // refused as well.
    ASSERT_TRUE(QFile::setPermissions(s_Path, QFileDevice::Permissions()));
    // Root reads every file (CI runs as root): the digest is then taken in a child process that
    // has given up root, with the folder open to it so that only the file's own bits refuse it.
    ASSERT_TRUE(QFile::setPermissions(u_Dir.met_Path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                            QFileDevice::ExeOwner | QFileDevice::ExeGroup |
                                                            QFileDevice::ExeOther));
    // Never returns: each path ends the child with its own code, 0 for the expected refusal, 2 if
    // root could not be given up, 3 if the file was read and 4 if it was reported as missing.
    const auto f_DigestUnprivileged = [&] {
        if (geteuid() == 0) {
            const passwd* p_Nobody = getpwnam("nobody");
            // The group has to change before the user: once setuid has given up root, the process
            // may no longer switch its group.
            if (!p_Nobody || setgid(p_Nobody->pw_gid) != 0 || setuid(p_Nobody->pw_uid) != 0) {
                std::fprintf(stderr, "cannot give up root\n");
                // _Exit runs no destructors or exit handlers, so the child does not clean up the
                // temporary folder that the parent still uses.
                std::_Exit(2);
            }
        }
        try {
            fun_FileMd5(s_Path);
            std::fprintf(stderr, "the file was read\n");
            std::_Exit(3);
        } catch (const FileError& e) {
            std::fprintf(stderr, "%s%s\n", e.met_IsNotFound() ? "not found: " : "", e.what());
            std::_Exit(e.met_IsNotFound() ? 4 : 0);
        }
    };
    // The statement runs in a child process, so the test process keeps its own user. Both the exit
    // code and the text on stderr must match.
    EXPECT_EXIT(f_DigestUnprivileged(), ::testing::ExitedWithCode(0), "Permission denied");
}

// Md5Behind: the digest of a stream handed in pieces is the stream's, whether it stays short
// (hashed in place), crosses into the thread, or outruns the thread's buffer; a stream dropped
// part-way stops the thread.
TEST(Md5Behind, DigestOfTheWholeStreamWhateverItsLengthAndPieces) {
    const std::size_t C_i_Inline = Md5Behind::C_i_InlineBytes;
    const std::size_t C_i_Buffer = Md5Behind::C_i_BufferBytes;
    const struct {
        std::size_t i_Size, i_Piece;
    } a_Cases[] = {
        {0, 1},
        {1000, 7},
        {C_i_Inline, 65536},
        {C_i_Inline + 1, 65536},
        {C_i_Inline + C_i_Buffer * 2 + 333, 65536},
        {C_i_Inline + C_i_Buffer * 2 + 333, 4097},
        {C_i_Inline + C_i_Buffer + 5, C_i_Buffer + 3},  // one piece larger than the buffer
    };
    for (const auto& c : a_Cases) {
        const QByteArray a_Bytes = patterned(static_cast<qsizetype>(c.i_Size));
        Md5Behind u_Md5;
        // The last piece is cut to what remains: 1000 bytes in pieces of 7 make 142 full pieces
        // and one of 6. With size 0 met_Add is never called, so met_Hex must give the digest of
        // empty input by itself.
        for (std::size_t i = 0; i < c.i_Size; i += c.i_Piece)
            u_Md5.met_Add(a_Bytes.constData() + i, std::min(c.i_Piece, c.i_Size - i));
        EXPECT_EQ(QString::fromStdString(u_Md5.met_Hex()), md5Of(a_Bytes))
            << c.i_Size << " bytes in pieces of " << c.i_Piece;
    }
}

TEST(Md5Behind, AStreamDroppedPartWayStopsItsThread) {
    // Six times the inline limit, so that the stream goes beyond what is hashed in place and the
    // thread is involved.
    const QByteArray a_Bytes = patterned(static_cast<qsizetype>(Md5Behind::C_i_InlineBytes * 6));
    for (int i_Round = 0; i_Round < 20; ++i_Round) {
        // Destroyed at the end of each round without met_Hex, so the destructor alone has to end
        // the thread; repeating it lets the drop fall at different points of the thread's work.
        Md5Behind u_Md5;
        u_Md5.met_Add(a_Bytes.constData(), static_cast<std::size_t>(a_Bytes.size()));
    }
    // Getting here is the check: a destructor that waited forever would keep the test from
    // reaching this line.
    SUCCEED();
}

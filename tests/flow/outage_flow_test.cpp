// A server outage during a session: the server goes away while files are created and
// while a chunked upload is half sent, and comes back with its state. Everything
// reaches it within the retry back-off's ceiling, without a new login.

#include "flow/engine_fixture.h"

#include <QCryptographicHash>

#include <string>

using namespace flow;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t C_i_Chunk = 64 * 1024;
constexpr double C_f_Ceiling = 1.0;  // the back-off's ceiling, in place of 300 s

class ServerOutage : public EngineFixture {
protected:
    SyncTiming timing() override {
        SyncTiming u_Timing = fastTiming();
        u_Timing.f_DeferredRetryMaxDelay = C_f_Ceiling;
        return u_Timing;
    }
    void SetUp() override {
        EngineFixture::SetUp();
        // Small chunks, so that a chunked upload can be cut without sending hundreds of megabytes.
        ApiClientOptions u_Options;
        u_Options.s_IpLookupUrl = QString::fromStdString(u_Server.met_IpLookupUrl());
        u_Options.i_ChunkSizeBytes = C_i_Chunk;
        u_Options.i_ChunkedThresholdBytes = 4 * C_i_Chunk;
        u_Sync->u_ApiClient = ApiClient(u_Options);
    }
    std::vector<fake_quorvel::RecordedRequest> chunks() {
        return u_Server.met_RequestsTo("/api/files/upload-chunk");
    }
};

TEST_F(ServerOutage, EverythingArrivesOnceTheServerReturnsAndTheCutUploadStartsAgain) {
    startWatcher();
    const int i_Port = u_Server.met_Port();
    // The server dies while it receives the seventh of thirteen chunks: that reply is cut.
    fake_quorvel::Fault u_Kill;
    u_Kill.i_Skip = 6;
    u_Kill.i_Times = 1;
    u_Kill.u_Delay = 400ms;
    u_Kill.i_DropAfterBytes = 0;
    u_Server.met_AddFault("/api/files/upload-chunk", u_Kill);

    QByteArray a_Big(static_cast<int>(12 * C_i_Chunk + 1), '\0');
    for (int i = 0; i < a_Big.size(); ++i)
        a_Big[i] = static_cast<char>(static_cast<long long>(i) * 7919 % 251);
    write("big.bin", a_Big);
    ASSERT_TRUE(fun_WaitFor([&] { return chunks().size() >= 7; }));
    u_Server.met_Stop();
    const size_t i_ChunksBefore = chunks().size();
    EXPECT_EQ(i_ChunksBefore, 7u);
    EXPECT_FALSE(serverFile("big.bin"));

    for (int i = 0; i < 20; ++i) write(QStringLiteral("during/f%1.txt").arg(i), QByteArray::number(i));
    // The outage lasts longer than the back-off's ceiling.
    std::this_thread::sleep_for(std::chrono::duration<double>(2 * C_f_Ceiling + 0.5));
    EXPECT_TRUE(u_Server.met_ListFiles("alice").empty());

    u_Server.met_Start(i_Port);
    const auto d_Back = std::chrono::steady_clock::now();
    const auto everythingThere = [&] {
        for (int i = 0; i < 20; ++i)
            if (!serverFile("f" + std::to_string(i) + ".txt", "during")) return false;
        const auto u_Big = serverFile("big.bin");
        return u_Big && u_Big->i_Size == static_cast<std::uint64_t>(a_Big.size());
    };
    ASSERT_TRUE(fun_WaitFor(everythingThere, 20s)) << u_Server.met_ListFiles("alice").size();
    const double d_Took = std::chrono::duration<double>(std::chrono::steady_clock::now() - d_Back).count();
    // One ceiling for the deferral, and room for the work itself on a busy machine.
    EXPECT_LT(d_Took, C_f_Ceiling + 8.0);

    EXPECT_EQ(serverFile("big.bin")->s_Hash,
              QCryptographicHash::hash(a_Big, QCryptographicHash::Md5).toHex().toStdString());
    const auto a_Chunks = chunks();
    ASSERT_GT(a_Chunks.size(), i_ChunksBefore);
    EXPECT_EQ(a_Chunks[i_ChunksBefore].met_Field("chunk_index"), "0");  // from the first chunk again
    EXPECT_NE(a_Chunks[i_ChunksBefore].met_Field("upload_id"), a_Chunks[0].met_Field("upload_id"));
    EXPECT_EQ(requests("/api/auth/login"), 1u);  // the same session throughout
    EXPECT_TRUE(expired().empty());
}

}  // namespace

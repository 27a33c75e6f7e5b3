// The pieces of vantrel-stream that decide without a network: its beat, its
// reading of the command line and of outputs, its retries, its queue, and the
// conversion of the display's colours that its pictures start from.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "app/buffers.h"
#include "app/canvas.h"
#include "app/frame.h"
#include "feed/decode.h"
#include "feed/listener.h"
#include "feed/net.h"
#include "fonts/tiga_font.h"
#include "model/page_model.h"
#include "render/resample.h"
#include "tests/test_support.h"
#include "tools/encode/aac.h"
#include "tools/encode/h264_bits.h"
#include "tools/encode/h264_skip.h"
#include "tools/encode/yuv.h"
#include "tools/stream/beat.h"
#include "tools/stream/health.h"
#include "tools/stream/hls.h"
#include "tools/stream/live_encoder.h"
#include "tools/stream/options.h"
#include "tools/stream/outputs.h"
#include "tools/stream/packet_queue.h"
#include "tools/stream/recording.h"
#include "tools/stream/target.h"
#include "tools/stream/writer.h"

namespace {

constexpr int kWidth = 720, kHeight = 480;

struct Planes {
    std::vector<uint8_t> y = std::vector<uint8_t>(kWidth * kHeight);
    std::vector<uint8_t> cb = std::vector<uint8_t>(kWidth * kHeight / 4);
    std::vector<uint8_t> cr = std::vector<uint8_t>(kWidth * kHeight / 4);
    YuvPlanes view() { return {y.data(), cb.data(), cr.data(), kWidth, kWidth / 2}; }
    bool operator==(const Planes& o) const { return y == o.y && cb == o.cb && cr == o.cr; }
};

// Bytes written as hex pairs ("00 00 01 65"), and back.
std::string bytes(const std::string& hex) {
    std::string out;
    for (size_t at = 0; at + 2 <= hex.size(); at += 3)
        out.push_back(static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16)));
    return out;
}

std::string hex(const uint8_t* data, size_t size) {
    std::string out;
    char pair[4];
    for (size_t i = 0; i < size; ++i)
        out += (std::snprintf(pair, sizeof pair, i ? " %02x" : "%02x", data[i]), pair);
    return out;
}

const uint8_t* data(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// Known BT.601 limited-range values; the row kernels give the plain
// reference's bytes, and rows converted alone give what a whole conversion
// gives (odd bounds grow to whole row pairs).
TEST(YuvConversion, ChangedRowsGiveTheWholeConversion) {
    const struct {
        uint32_t rgb;
        uint8_t y, cb, cr;
    } colours[] = {
        {0xFFFFFF, 235, 128, 128}, {0x000000, 16, 128, 128}, {0xFF0000, 81, 90, 240},
        {0x00FF00, 145, 54, 34},   {0x0000FF, 41, 240, 110}, {0x808080, 126, 128, 128},
    };
    for (const auto& c : colours) {
        std::vector<uint32_t> frame(kWidth * kHeight, c.rgb);
        Planes p;
        rgbToYuv420Rows(frame.data(), kWidth, kHeight, 0, kHeight, p.view());
        EXPECT_EQ(p.y[12345] * 65536 + p.cb[999] * 256 + p.cr[999], c.y * 65536 + c.cb * 256 + c.cr)
            << std::hex << c.rgb;
    }
    std::mt19937 random(7);
    std::vector<uint32_t> frame(kWidth * kHeight);
    for (uint32_t& w : frame)
        w = random() & 0xFFFFFF;
    Planes banded, whole, reference;
    rgbToYuv420Reference(frame.data(), kWidth, kHeight, reference.view());
    for (YuvKernel kernel : {YuvKernel::kPlain, YuvKernel::kAvx2}) {
        if (!yuvKernelSupported(kernel)) continue;
        Planes rows;
        rgbToYuv420RowsWith(kernel, frame.data(), kWidth, kHeight, 0, kHeight, rows.view());
        EXPECT_TRUE(rows == reference) << static_cast<int>(kernel);
    }
    rgbToYuv420Rows(frame.data(), kWidth, kHeight, 0, kHeight, banded.view());
    for (int y = 101; y < 203; ++y)
        for (int x = 0; x < kWidth; ++x)
            frame[y * kWidth + x] = random() & 0xFFFFFF;
    rgbToYuv420Rows(frame.data(), kWidth, kHeight, 101, 203, banded.view());
    rgbToYuv420Rows(frame.data(), kWidth, kHeight, 0, kHeight, whole.view());
    EXPECT_TRUE(banded == whole);
}

// Frame n is due at n/60 s exactly, at any length of run; a frame late by
// up to a quarter of a second (15 slots) still goes on air with its own
// slot's time; further behind, the stream skips ahead to the present.
TEST(StreamBeat, FramesKeepTheWallClock) {
    EXPECT_EQ(frameDueNs(5, 1), 5 + 16666667);
    EXPECT_EQ(frameDueNs(0, 60), 1000000000);
    EXPECT_EQ(frameDueNs(0, 5184000), 86400000000000);  // a day: 5,184,000 frames
    for (int64_t n = 0; n < 2000000; n += 997)
        ASSERT_EQ(frameSlot(0, frameDueNs(0, n)), n) << n;
    const struct {
        int64_t index, now;  // now in frames' times
        BeatStep step;
    } cases[] = {
        {10, 10, {10, 0}},     {10, 11, {10, 0}},   // a slot late: encoded all the same
        {10, 25, {10, 0}},     {10, 26, {26, 16}},  // the budget, and one slot past it
        {10, 131, {131, 121}},                      // a machine that slept
    };
    for (const auto& c : cases) {
        const BeatStep s = takeBeat(0, c.index, frameDueNs(0, c.now) + 1000);
        EXPECT_EQ(s.index * 1000000 + s.jumped, c.step.index * 1000000 + c.step.jumped)
            << c.index << " at " << c.now;
    }
    // A day of frames that take 5 ms each, but every 120th (a keyframe) takes
    // longer: every slot is encoded or skipped exactly once, in order, and a
    // burst within the budget costs no frame.
    for (const int64_t burstMs : {200, 300}) {
        int64_t frames = 0, skipped = 0, last = -1, nowNs = 0;
        for (int64_t index = 0; index < 5184000; ++index) {
            nowNs = std::max(nowNs, frameDueNs(0, index));
            const BeatStep s = takeBeat(0, index, nowNs);
            ASSERT_GT(s.index, last);
            skipped += s.jumped;
            index = last = s.index;
            ++frames;
            nowNs += (index % 120 == 0 ? burstMs : 5) * 1000000;
        }
        EXPECT_EQ(frames + skipped, last + 1) << burstMs;
        EXPECT_EQ(skipped == 0, burstMs <= 250) << burstMs << " ms: " << skipped;
    }
}

TEST(StreamOptions, ReadsDurationsListensAndNetworks) {
    const std::pair<const char*, int64_t> durations[] = {
        {"90s", 5400},      {"10m", 36000},     {"2h", 432000},   {"1h30m", 324000}, {"45", 2700},
        {"30d", 155520000}, {"1d12h", 7776000}, {"367d", -1},     {"", -1},          {"0s", -1},
        {"5x", -1},         {"m", -1},          {"9999999h", -1},
    };
    for (const auto& [text, frames] : durations) {
        int64_t got = -1;
        EXPECT_EQ(parseDuration(text, got) ? got : -1, frames) << text;
    }
    const std::pair<const char*, int> listens[] = {
        {"0.0.0.0:6867", 6867}, {"127.0.0.1:0", 0}, {"1.2.3.4", -1},     {":80", -1},
        {"1.2.3.4:65536", -1},  {"1.2.3:80", -1},   {"1.2.3.4:+80", -1},
    };
    for (const auto& [text, port] : listens) {
        uint32_t address = 0;
        int got = -1;
        EXPECT_EQ(parseListen(text, address, got) ? got : -1, port) << text;
    }
    const std::pair<const char*, uint32_t> ranges[] = {
        {"192.168.1.0/24", 0xFFFFFF00},
        {"0.0.0.0/0", 0},
        {"10.1.2.3", 0xFFFFFFFF},
        {"10.1.2.3/8", 1},
        {"10.0.0.0/33", 1},
        {"10.0.0.0/", 1},
        {"10.0.0/8", 1},
        {"256.0.0.0/8", 1},
    };
    for (const auto& [text, mask] : ranges) {
        NetRange range = {0, 1};
        EXPECT_EQ(parseNetRange(text, range) ? range.mask : 1u, mask) << text;
    }
    // Whole command lines: what a user leaves out, and a number with anything
    // after it (refused, not read as its leading digits).
    const struct {
        std::vector<const char*> args;
        const char* read;  // listen address, port and bitrate; null: refused
    } lines[] = {
        {{"-o", "a.ts"}, "127.0.0.1:6867 2500"},
        {{"-o", "a.ts", "--listen=0.0.0.0:7000", "--bitrate", "800"}, "0.0.0.0:7000 800"},
        {{"-o", "a.ts", "--bitrate", "2500x"}, nullptr},
        {{"-o", "a.ts", "--bitrate=800 "}, nullptr},
        {{"-o", "a.ts", "--retries", "3.5"}, nullptr},
    };
    for (const auto& line : lines) {
        std::vector<char*> argv = {const_cast<char*>("vantrel-stream")};
        for (const char* arg : line.args)
            argv.push_back(const_cast<char*>(arg));
        StreamOptions opts;
        FILE* err = std::tmpfile();
        const ParseOutcome got = parseStreamOptions(int(argv.size()), argv.data(), opts, err);
        std::fclose(err);
        char address[16];
        formatIpv4(opts.listenAddress, address, sizeof address);
        const std::string read = std::string(address) + ":" + std::to_string(opts.listenPort) +
                                 " " + std::to_string(opts.bitrateKbits);
        EXPECT_EQ(got == ParseOutcome::kRun ? read : "refused",
                  line.read != nullptr ? line.read : "refused")
            << line.args.back();
    }
    feed_allowed = {};
    EXPECT_TRUE(feedPeerAllowed(0x7f000001));
    parseNetRange("10.0.0.0/8", feed_allowed.nets[0]);
    parseNetRange("192.168.1.0/24", feed_allowed.nets[1]);
    feed_allowed.count = 2;
    EXPECT_TRUE(feedPeerAllowed(0x0a090909));
    EXPECT_FALSE(feedPeerAllowed(0xc0a80201));
    EXPECT_FALSE(feedPeerAllowed(0x7f000001));
    feed_allowed = {};
}

TEST(StreamTarget, ChoosesTheContainerByName) {
    const struct {
        const char* url;
        const char* format;
        const char* muxer;  // null: refused
        TargetKind kind;
    } cases[] = {
        {"a.mp4", nullptr, "mp4", TargetKind::kFile},
        {"A.MKV", nullptr, "matroska", TargetKind::kFile},
        {"a.ts", nullptr, "mpegts", TargetKind::kFile},
        {"live/a.m3u8", nullptr, "hls", TargetKind::kHls},
        {"rtmps://a/b/key", nullptr, "flv", TargetKind::kNetwork},
        {"srt://a:9000", nullptr, "mpegts", TargetKind::kNetwork},
        {"udp://239.0.0.1:1234", nullptr, "mpegts", TargetKind::kNetwork},
        {"/dev/full", "mpegts", "mpegts", TargetKind::kFile},
        {"a.mp4", "nonsense", nullptr, TargetKind::kFile},
        {"a.avi", nullptr, nullptr, TargetKind::kFile},
        {"http://a/b", nullptr, nullptr, TargetKind::kFile},
    };
    for (const auto& c : cases) {
        StreamTarget t;
        const char* why = nullptr;
        const bool ok = chooseTarget(c.url, c.format, t, why);
        EXPECT_EQ(ok, c.muxer != nullptr) << c.url;
        if (ok) {
            EXPECT_EQ(std::string(t.muxer) + "/" + std::to_string(int(t.kind)),
                      std::string(c.muxer) + "/" + std::to_string(int(c.kind)))
                << c.url;
        }
    }
    // No user information, stream key or query in a line: shown, and hidden
    // from a library's text that repeats the URL.
    const std::pair<const char*, const char*> redacted[] = {
        {"rtmp://a.example/live2/secret-key", "rtmp://a.example/live2/..."},
        {"rtmp://a.example/secret-key", "rtmp://a.example/..."},  // one part: the key
        {"rtmp://a.example:1935/", "rtmp://a.example:1935/"},
        {"rtmps://a.example/app/secret-key?token=secret-token", "rtmps://a.example/app/..."},
        {"rtmp://user:secret-password@a.example/app/secret-key", "rtmp://...@a.example/app/..."},
        {"srt://a:9000?passphrase=secret-phrase", "srt://a:9000..."},
        {"srt://a:9000?mode=caller&streamid=secret-id", "srt://a:9000..."},
        {"udp://secret-user@239.0.0.1:1234", "udp://...@239.0.0.1:1234"},
        {"rec/a.mp4", "rec/a.mp4"},
        {"rec/a@secret-1.mp4", "rec/a@secret-1.mp4"},  // a file is its own name
    };
    for (const auto& [url, shown] : redacted) {
        char out[128];
        redactUrl(url, out, sizeof out);
        EXPECT_STREQ(out, shown);
        std::string said = std::string("Server error: ") + url + " refused";
        hideSecrets(url, said);
        if (std::strstr(url, "://") != nullptr) {
            EXPECT_EQ(said.find("secret"), std::string::npos) << said;
        }
    }
    // The key file joins an RTMP URL as its last part; an empty one adds
    // nothing; anywhere else it is a bad option.
    TempFolder folder("stream-key");
    const struct {
        const char* url;
        const char* key;    // the file's text; null: no file
        const char* keyed;  // null: refused
        bool badOption;
    } keys[] = {
        {"rtmp://a.example/live2", "secret-key\n", "rtmp://a.example/live2/secret-key", false},
        {"rtmps://a.example/app/", " secret-key \r\n", "rtmps://a.example/app/secret-key", false},
        {"rtmp://a.example/app?x=1", "k3y", "rtmp://a.example/app/k3y?x=1", false},
        {"rec.mp4", "", "rec.mp4", false},
        {"rec.mp4", "secret-key", nullptr, true},
        {"rtmp://a.example/app", "two\nlines", nullptr, false},
        {"rtmp://a.example/app", nullptr, nullptr, false},
    };
    for (const auto& k : keys) {
        const std::string file =
            k.key == nullptr ? (folder.path / "missing").string() : folder.write("key", k.key);
        std::string keyed, why;
        bool badOption = !k.badOption;
        const bool ok = addStreamKey(k.url, file.c_str(), keyed, why, badOption);
        EXPECT_EQ(ok ? keyed : "refused: " + why, k.keyed != nullptr ? k.keyed : "refused: " + why)
            << k.url;
        EXPECT_EQ(badOption, k.badOption) << k.url << " " << why;
    }
}

// A recording's name is filled in with the local time at 2026-12-06 09:05:07
// and read back: the names it makes (with the -N a taken name gets) match,
// and nothing else does: another ending, a field with a letter in it, a
// suffix that is not a number.
TEST(StreamRecordingNames, PatternsMatchOnlyTheNamesTheyMake) {
    struct tm when = {};
    when.tm_year = 126, when.tm_mon = 11, when.tm_mday = 6;
    when.tm_hour = 9, when.tm_min = 5, when.tm_sec = 7, when.tm_isdst = -1;
    mktime(&when);  // the day of the week and of the year
    const struct {
        const char* pattern;
        const char* expanded;  // null: the clock's zone decides
        std::vector<std::pair<const char*, bool>> names;
    } cases[] = {
        {"archive-%Y%m%d-%H%M%S.mp4",
         "archive-20261206-090507.mp4",
         {{"archive-20261206-090507-12.mp4", true},
          {"archive-20261206-0905.mp4", false},
          {"archive-20261206-090507.mkv", false},
          {"archive-2026120a-090507.mp4", false},
          {"archive-20261206-090507-.mp4", false},
          {"archive-20261206-090507-x.mp4", false},
          {"archive-20261206-0905071.mp4", false}}},
        {"rec/%F_%T.ts", "rec/2026-12-06_09:05:07.ts", {{"2026-12-06_09-05-07.ts", false}}},
        {"day%j-w%V%u.mkv", "day340-w497.mkv", {{"day340-w49.mkv", false}}},
        {"100%%-%H", "100%-09", {{"100%-23-2", true}, {"100-23", false}, {"100%-2", false}}},
        {"t-%s.ts", nullptr, {{"t-1796547907.ts", true}, {"t-.ts", false}, {"t-17x.ts", false}}},
    };
    for (const auto& c : cases) {
        if (c.expanded != nullptr) {
            const std::string name = expandNamePattern(c.pattern, when);
            EXPECT_EQ(name, c.expanded);
            const size_t slash = name.rfind('/');
            EXPECT_TRUE(matchesNamePattern(c.pattern, name.c_str() + (slash + 1))) << name;
        }
        for (const auto& [name, mine] : c.names)
            EXPECT_EQ(matchesNamePattern(c.pattern, name), mine) << c.pattern << " " << name;
    }
    const std::pair<const char*, bool> patterns[] = {
        {"a-%Y.mp4", true},    {"100%%/a-%H.mp4", true}, {"a-%q.mp4", false},
        {"a-%Y/b.mp4", false}, {"a-%", false},
    };
    for (const auto& [pattern, fine] : patterns) {
        std::string why;
        EXPECT_EQ(checkNamePattern(pattern, why), fine) << pattern << ": " << why;
    }
    // Two starts within one second: the second file gets the next number.
    TempFolder folder("stream-names");
    folder.write("a.mp4", "taken");
    folder.write("a-1.mp4", "taken");
    EXPECT_EQ(unusedName((folder.path / "a.mp4").string()), (folder.path / "a-2.mp4").string());
    EXPECT_EQ(unusedName((folder.path / "b.mp4").string()), (folder.path / "b.mp4").string());
}

// A playlist's segments are read from its text, and only files named like
// this playlist's segments are ever taken for its own.
TEST(StreamHlsNames, SegmentsAreKnownByThePlaylistsName) {
    EXPECT_EQ(playlistSegments("#EXTM3U\r\n#EXTINF:2.0,\r\nlive7.ts\r\n\n#EXT-X-ENDLIST\nlive8.ts"),
              (std::vector<std::string>{"live7.ts", "live8.ts"}));
    const std::pair<const char*, bool> names[] = {
        {"live12.ts", true},  {"live12.ts.tmp", true}, {"live.ts", false},   {"livex.ts", false},
        {"live-1.ts", false}, {"live1.tsx", false},    {"other1.ts", false}, {"live1.m3u8", false},
    };
    for (const auto& [name, ours] : names)
        EXPECT_EQ(isHlsSegmentName("live", name), ours) << name;
    const std::pair<const char*, const char*> patterns[] = {
        {"live.m3u8", "live%d.ts"},
        {"www/ch 1/tv.m3u8", "www/ch 1/tv%d.ts"},
        {"a%b.m3u8", "a%%b%d.ts"}};
    for (const auto& [playlist, pattern] : patterns)
        EXPECT_EQ(hlsSegmentPattern(playlist), pattern);
}

// Waits grow 1.5 times from 2 s to 60 s, spread by the jitter and never past
// 60 s; a host that does not resolve or a refused stream key is said plainly
// and not hurried.
TEST(StreamWriter, RetriesGrowAndFailuresAreSaidPlainly) {
    const struct {
        int failures;
        double jitter;
        int64_t ms;
    } waits[] = {{1, 0, 2000},     {2, 0, 3000},      {3, 0, 4500},   {9, 0, 51257},
                 {10, 0, 60000},   {40, 0, 60000},    {1, 0.1, 2200}, {1, -0.1, 1800},
                 {9, 0.1, 56383},  {10, -0.1, 54000},   // spread below the cap
                 {10, 0.1, 54000}, {40, 0.05, 57000}};  // never past it: folded back
    for (const auto& w : waits)
        EXPECT_EQ(retryWaitMs(w.failures, w.jitter), w.ms) << w.failures;
    // From the libraries' codes and the protocol's words, never from digits:
    // 403 or 4030 in a port or a text is no refusal.
    const struct {
        int code;
        bool early;  // while connecting, or within 2 s of going live
        const char* error;
        const char* logged;
        const char* says;
        bool mendable;
    } failures[] = {
        {AVERROR(EIO), true, "cannot open the output: Input/output error",
         "Failed to resolve hostname nowhere.invalid: Name or service not known", "unknown host",
         false},
        {AVERROR(EIO), true, "cannot write the stream header: Input/output error",
         "Server error: Invalid stream key", "the server refused the stream; check the stream key",
         false},
        {AVERROR(EPERM), true, "cannot open the output: Operation not permitted",
         "Server error: Already publishing", "the server refused the stream", false},
        {AVERROR(EIO), true, "cannot open the output: Input/output error", "",
         "the server refused the stream; check the stream key", false},  // hung up at publish
        {AVERROR(EPIPE), true, "cannot write: Broken pipe", "", "the server refused the stream",
         false},
        {AVERROR_HTTP_FORBIDDEN, true, "cannot open the output: Server returned 403 Forbidden", "",
         "the server refused the stream", false},
        {AVERROR(ECONNREFUSED), true, "cannot open the output: Connection refused",
         "Connection to tcp://127.0.0.1:14030?tcp_nodelay=0 failed: Connection refused",
         "connection refused", true},
        {AVERROR(ECONNRESET), false, "cannot write: Connection reset by peer", "",
         "the server closed the connection", true},
        {AVERROR(EIO), false, "cannot write: Input/output error", "",
         "the server closed the connection", true},
        {AVERROR_EXIT, true, "cannot open the output: Immediate exit requested",
         "Cannot open connection tcp://10.4.0.3:4030", "no answer in time", true},
        {AVERROR(ETIMEDOUT), false, "cannot write: Connection timed out 403", "",
         "no answer in time", true},
        {AVERROR_UNKNOWN, true, "cannot open the output: 403", "", "cannot open the output: 403",
         true},
    };
    for (const auto& f : failures) {
        bool mendable = !f.mendable;
        const std::string why = describeFailure(f.code, f.early, f.error, f.logged, mendable);
        EXPECT_NE(why.find(f.says), std::string::npos) << why;
        EXPECT_EQ(mendable, f.mendable) << why;
    }
}

// A full queue drops video up to the next keyframe (a frame that refers to a
// dropped one cannot be shown), never sound.
TEST(PacketQueue, DropsVideoUpToTheNextKeyframeNeverSound) {
    static PacketQueue queue;
    ASSERT_TRUE(openPacketQueue(queue));
    AVPacket* packet = av_packet_alloc();
    const auto push = [&](PacketKind kind, bool key) {
        av_new_packet(packet, 8);
        packet->flags = key ? AV_PKT_FLAG_KEY : 0;
        return pushPacket(queue, packet, kind);
    };
    for (int i = 0; i < kQueueVideoLimit; ++i)
        ASSERT_TRUE(push(PacketKind::kVideo, i == 0));
    EXPECT_FALSE(push(PacketKind::kVideo, false));
    EXPECT_TRUE(push(PacketKind::kAudio, false));
    PacketKind kind;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(popPacket(queue, packet, kind, 0, nullptr));
        av_packet_unref(packet);
    }
    EXPECT_FALSE(push(PacketKind::kVideo, false));  // room again, but no keyframe yet
    EXPECT_TRUE(push(PacketKind::kVideo, true));
    EXPECT_TRUE(push(PacketKind::kVideo, false));
    EXPECT_FALSE(push(PacketKind::kVideo, false));  // full again
    EXPECT_EQ(discardPackets(queue), kQueueVideoLimit);
    EXPECT_FALSE(push(PacketKind::kVideo, false));  // after what went, a keyframe first
    EXPECT_TRUE(push(PacketKind::kVideo, true));
    EXPECT_EQ(discardPackets(queue), 1);
    bool ended = false;
    endPacketQueue(queue);
    EXPECT_FALSE(popPacket(queue, packet, kind, 0, &ended));
    EXPECT_TRUE(ended);
    av_packet_free(&packet);
    closePacketQueue(queue);
}

// The health file and the metrics tell the truth about every output: how
// long it has not been live across retries, a live output that takes
// nothing, frames that stopped, a bitrate only over a whole window, and a
// failure kept after it was mended.
TEST(StreamHealth, SaysWhatIsTrueOfEveryOutput) {
    const int64_t now = netNowMs();
    startStatus(false, true, now - 600000);
    output_count = 2;
    OutputStatus& retrying = outputs[0].status;
    OutputStatus& live = outputs[1].status;
    for (int i = 0; i < 2; ++i) {
        startOutputStatus(outputs[i].status, now - 600000);
        std::snprintf(outputs[i].shown, sizeof outputs[i].shown, "out%d", i);
    }
    // Ten minutes of failed attempts, none of them live: every retry counts.
    for (int64_t at = now - 590000; at < now; at += 60000) {
        changeState(retrying, "out0", OutputState::kConnecting, nullptr, at);
        changeState(retrying, "out0", OutputState::kRetrying, "connection refused", at + 10);
    }
    EXPECT_EQ(notLiveSeconds(retrying, now), 600);
    changeState(live, "out1", OutputState::kRetrying, "the server closed the connection",
                now - 9000);
    changeState(live, "out1", OutputState::kLive, nullptr, now - 8000);
    // Bytes at 2,500 kbit/s: nothing is said until a whole window was seen.
    std::vector<int64_t> kbits;
    for (int second = 0; second < kRateSamples; ++second) {
        live.bytes.fetch_add(312500);
        live.lastWriteMs.store(now - 6000);
        stream_status.frames.fetch_add(second < 3 ? 60 : 0);  // then the frames stop
        reportStatus(now - 6000 + second * 1000);
        kbits.push_back(live.kbits.load());
    }
    EXPECT_EQ(kbits, (std::vector<int64_t>{0, 0, 0, 0, 0, 2500}));
    EXPECT_EQ(stateName(shownState(live, now)), std::string("stalled"));  // 6 s without a write
    EXPECT_EQ(notLiveSeconds(live, now), 6);
    const std::string json = healthJson();
    for (const char* says : {"{\"state\": \"frozen\"", "\"notLiveSeconds\": 600, ",
                             "\"name\": \"out1\", \"state\": \"stalled\", \"why\": \"\"",
                             "\"lastFailure\": \"the server closed the connection\"",
                             "\"why\": \"connection refused\""})
        EXPECT_NE(json.find(says), std::string::npos) << says << " in " << json;
    const std::string metrics = metricsText("news", true);
    for (const char* says :
         {"vantrel_stream_frozen{channel=\"news\"} 1\n",
          "vantrel_stream_output_not_live_seconds{channel=\"news\",output=\"out0\"} 600\n",
          "vantrel_stream_output_written_bytes_total{channel=\"news\",output=\"out1\"} 1875000\n"})
        EXPECT_NE(metrics.find(says), std::string::npos) << says << " in " << metrics;
    output_count = 0;
}

// Exp-Golomb codes read back what was written, with the lengths H.264 gives
// them; emulation prevention goes in after 00 00 before 00..03 (and after a
// final 00) and comes out again; Annex B units are found between start codes
// of three and four bytes.
TEST(H264Bits, CodesEscapingAndUnitsRoundTrip) {
    const struct {
        uint32_t value;
        int bits;  // ue(v) is 2 * floor(log2(value + 1)) + 1 bits
    } codes[] = {{0, 1}, {1, 3}, {2, 3}, {3, 5}, {1350, 21}, {65535, 33}, {0xFFFFFFFEu, 63}};
    for (const auto& c : codes) {
        uint8_t buffer[24];
        BitWriter w = bitWriter(buffer, sizeof buffer);
        writeBits(w, 5, 3);
        writeUe(w, c.value);
        writeSe(w, -static_cast<int32_t>(c.value / 2));
        const size_t size = finishRbsp(w);
        BitReader r = bitReader(buffer, size);
        EXPECT_EQ(readBits(r, 3), 5u);
        EXPECT_EQ(readUe(r), c.value);
        EXPECT_EQ(r.pos, 3u + c.bits) << c.value;
        EXPECT_EQ(readSe(r), -static_cast<int32_t>(c.value / 2)) << c.value;
        EXPECT_TRUE(atTrailingBits(r) && !w.overrun) << c.value;
    }
    const std::pair<const char*, const char*> escapes[] = {
        {"00 00 00", "00 00 03 00"},
        {"00 00", "00 00 03"},  // a unit may not end in 00 00
        {"00 00 01", "00 00 03 01"},
        {"00 00 03 00 00 02", "00 00 03 03 00 00 03 02"},
        {"00 00 04 00 00", "00 00 04 00 00 03"},
        {"01 00 00 00 00 01", "01 00 00 03 00 00 03 01"},
        // x264's picture timing message with a 31-bit cpb_removal_delay of 6.
        {"06 01 05 00 00 00 0c 04 80", "06 01 05 00 00 03 00 0c 04 80"},
    };
    for (const auto& [raw, escaped] : escapes) {
        const std::string in = bytes(raw);
        uint8_t out[32], back[32];
        const size_t n = escapeNal(data(in), in.size(), out);
        EXPECT_EQ(hex(out, n), escaped);
        EXPECT_EQ(hex(back, unescapeNal(out, n, back)), raw);
    }
    const std::string stream = bytes("00 00 00 01 67 aa 00 00 01 68 bb 00 00 00 00 01 06 cc");
    std::string found;
    NalUnit unit;
    for (size_t offset = 0; nextNalUnit(data(stream), stream.size(), offset, unit);)
        found += hex(unit.data, unit.size) + "/" + std::to_string(unit.type) + " ";
    EXPECT_EQ(found, "67 aa/7 68 bb/8 06 cc/6 ");
}

// Known answers from x264 0.164 at the live settings (720 x 480, 2500 kbit/s
// CBR with nal-hrd): its SPS and PPS, and its P pictures 3 and 4 of a still
// frame, every macroblock skipped (timing message, then the slice). A skip
// picture after picture 3 is picture 3 renumbered (frame_num 3 -> 4,
// cpb_removal_delay 6 -> 8: the bytes x264 wrote in picture 4's timing),
// then padded with filler; x264's picture 4 after it moves on by one
// (frame_num 5, cpb_removal_delay 10, as in x264's picture 5). frame_num
// wraps at 16; an IDR picture starts frame_num again and its delay counts
// from the buffering period before it.
TEST(H264Skip, SkipPicturesContinueX264sStream) {
    const std::string headers = bytes(
        "00 00 00 01 67 42 c0 1f da 02 d0 f6 c0 5a 83 03 03 20 00 00 03 00 20 00 00 0f 1c 04 00 "
        "04 c4 b0 00 04 c4 b7 2f 14 03 c6 0c a8 00 00 00 01 68 ce 3c 80");
    const std::string picture3 =
        bytes("00 00 00 01 06 01 05 00 00 03 00 0c 04 80 00 00 01 41 9a 60 a8 00 a8 f0");
    const std::string picture4 =
        bytes("00 00 00 01 06 01 05 00 00 03 00 10 04 80 00 00 01 41 9a 80 6a 00 2a 3c");
    SkipSplice s;
    startSkipSplice(s, 60);
    readParameterSets(s, data(headers), headers.size());
    const H264Layout& l = s.layout;
    EXPECT_TRUE(l.skippable);
    EXPECT_EQ(l.mbCount * 100 + l.frameNumBits, 135004u);
    EXPECT_EQ(l.cpbDelayBits * 100 + l.dpbDelayBits, 3106);
    EXPECT_EQ(s.frameTicks, 2u);  // time_scale 120 at 60 frames a second
    uint8_t out[256], work[256];
    const auto take = [&](const std::string& picture) {
        const size_t n = takeEncoderPicture(s, data(picture), picture.size(), out, sizeof out, work,
                                            sizeof work);
        return n == 0 ? picture : std::string(reinterpret_cast<char*>(out), n);
    };
    const auto skip = [&](size_t fillTo) {
        return hex(out, writeSkipPicture(s, fillTo, out, sizeof out));
    };
    EXPECT_EQ(take(picture3), picture3);
    EXPECT_TRUE(s.last.allSkipped && s.last.qp == 24);
    EXPECT_FALSE(skipPictureReady(s, 18, false));  // x264 may refine at QP 18..23
    ASSERT_TRUE(skipPictureReady(s, 24, false));
    EXPECT_EQ(skip(0), "00 00 00 01 06 01 05 00 00 03 00 10 04 80 00 00 01 41 9a 80 a8 00 a8 f0");
    const std::string renumbered = take(picture4);
    EXPECT_EQ(hex(data(renumbered), renumbered.size()),
              "00 00 00 01 06 01 05 00 00 03 00 14 04 80 00 00 01 41 9a a0 6a 00 2a 3c");
    EXPECT_EQ(skip(40),
              "00 00 00 01 06 01 05 00 00 03 00 18 04 80 00 00 01 41 9a c0 6a 00 2a 3c "
              "00 00 01 0c ff ff ff ff ff ff ff ff ff ff ff 80");

    // 14 skip pictures in all since the IDR: x264's 4 is 18 % 16 = 2, its
    // delay 8 + 2 * 14 = 36.
    for (int i = 0; i < 12; ++i)
        skip(0);
    PictureFacts f;
    const std::string wrapped = take(picture4);
    ASSERT_TRUE(readPicture(l, data(wrapped), wrapped.size(), f));
    EXPECT_EQ(f.frameNum * 1000 + f.cpbDelay, 2036u);
    // An IDR picture (a buffering period, timing 240 as x264 counts, a slice
    // header) keeps frame_num 0, and its delay gains the 14 pictures.
    uint8_t sei[32];
    BitWriter w = bitWriter(sei, sizeof sei);
    writeBits(w, 0x06, 8);
    for (uint32_t v : {0u, 5u, 0x80u, 0u, 0u, 0u, 1u, 1u, 5u})  // buffering period, timing header
        writeBits(w, v, 8);
    writeBits(w, 240, 31);
    writeBits(w, 0, 6);
    writeBits(w, 4, 3);  // the payload's alignment: 1, 0, 0
    const std::string idr = bytes("00 00 00 01") + [&] {
        uint8_t escaped[64];
        return std::string(reinterpret_cast<char*>(escaped),
                           escapeNal(sei, finishRbsp(w), escaped));
    }() + bytes("00 00 01 65 88 84 a8");
    const std::string started = take(idr);
    ASSERT_TRUE(readPicture(l, data(started), started.size(), f));
    EXPECT_TRUE(f.idr && f.bufferingPeriod);
    EXPECT_EQ(f.frameNum * 1000 + f.cpbDelay, 240u + 28);
    EXPECT_EQ(take(picture4), picture4);  // nothing spliced since
}

// The live encoder at its default settings fed the same composed frames
// (pages arriving in the middle of keyframe intervals, the clock's seconds,
// page 50's lines turning over, keyframes) with skip pictures and with x264
// for every frame: both streams decode, at FFmpeg's strictest error
// detection, to the same pictures frame for frame, close in luma to what was
// composed (the luma the stream converts to before any loss).
TEST(LiveEncoder, SkipPicturesDecodeToX264sOwnFrames) {
    ASSERT_TRUE(loadFontSlots(VANTREL_TEST_FONT_DIR));
    buildHtaps();
    ASSERT_TRUE(allocateRenderBuffers() && allocateImages());
    const std::pair<long, const char*> arrivals[] = {{0, "01-ldl-lines.json"},
                                                     {0, "02-front-page.json"},
                                                     {200, "06-warning.json"},
                                                     {290, "04-chain-second.json"},
                                                     {470, "02-front-page.json"}};
    constexpr long kFrames = 600;
    std::vector<size_t> pictures[2];
    double sum = 0, least = 99;
    int64_t skips = 0;
    for (int run = 0; run < 2; ++run) {
        presetPageModel();
        resetFrameState();
        repaintSolids();
        LiveEncoder enc;
        std::string error;
        ASSERT_TRUE(openLiveEncoder(
            enc, {H264Mode::kLive, 2500, false, false, false, false, run == 1}, error))
            << error;
        // One output, whose queue the test empties as its writer.
        PacketQueue& queue = outputs[0].queue;
        ASSERT_TRUE(openPacketQueue(queue));
        output_count = 1;
        AVCodecContext* decoder = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
        decoder->err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER;
        decoder->strict_std_compliance = FF_COMPLIANCE_STRICT;
        ASSERT_EQ(avcodec_open2(decoder, decoder->codec, nullptr), 0);
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        std::deque<std::vector<uint8_t>> composed;  // luma of the frames not yet decoded
        std::vector<uint8_t> cb(kFramePixels / 4), cr(kFramePixels / 4);
        for (long n = 0; n < kFrames; ++n) {
            for (const auto& [at, example] : arrivals)
                if (at == n)
                    decodeMessage(readWhole(std::string(VANTREL_EXAMPLES "/") + example).c_str());
            struct tm now = {};
            now.tm_year = 126;
            now.tm_sec = static_cast<int>(n / 60);
            composeFrame(now);
            noteChangedRows(enc, present_first_row, present_end_row);
            composed.emplace_back(kFramePixels);
            rgbToYuv420Reference(
                win_present_buf, kFrameWidth, kFrameRows,
                {composed.back().data(), cb.data(), cr.data(), kFrameWidth, kFrameWidth / 2});
            ASSERT_TRUE(encodeVideo(enc, win_present_buf, n, false, error)) << error;
            PacketKind kind;
            while (popPacket(queue, packet, kind, 0, nullptr)) {
                ASSERT_EQ(avcodec_send_packet(decoder, packet), 0) << "frame " << n;
                av_packet_unref(packet);
                while (avcodec_receive_frame(decoder, frame) == 0) {
                    std::string luma;
                    double error2 = 0;
                    for (int y = 0; y < kFrameRows; ++y) {
                        const uint8_t* row = frame->data[0] + y * frame->linesize[0];
                        luma.append(reinterpret_cast<const char*>(row), kFrameWidth);
                        for (int x = 0; x < kFrameWidth; ++x) {
                            const double d = row[x] - composed.front()[y * kFrameWidth + x];
                            error2 += d * d;
                        }
                    }
                    composed.pop_front();
                    pictures[run].push_back(std::hash<std::string>()(luma));
                    const double db = 10 * std::log10(255.0 * 255.0 * kFramePixels / error2);
                    if (run == 0) sum += db, least = std::min(least, db);
                }
            }
        }
        if (run == 0) skips = enc.skipPictures;
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&decoder);
        output_count = 0;
        closePacketQueue(queue);
        closeLiveEncoder(enc);
    }
    EXPECT_EQ(pictures[0].size(), static_cast<size_t>(kFrames));
    EXPECT_TRUE(pictures[0] == pictures[1]);
    EXPECT_GT(skips, kFrames / 2);
    std::printf("%ld frames, %ld skip pictures: luma PSNR mean %.2f dB, least %.2f dB\n", kFrames,
                static_cast<long>(skips), sum / kFrames, least);
    EXPECT_GT(sum / kFrames, 50);
    releaseFontSlots();
    releaseBuffers();
}

// Silence repeated is silence encoded: the same packets, bytes, times and
// flags, across a jump of the beat and the end of the stream.
TEST(SilentAudio, RepeatedPacketsAreTheEncodersOwn) {
    AudioTrack encoded, repeated;
    std::string error;
    ASSERT_TRUE(openAac(encoded, false, error) && openAac(repeated, false, error)) << error;
    repeated.silentOnly = true;
    AVPacket* packet = av_packet_alloc();
    const auto frame = [&](AudioTrack& t, bool end) {
        std::string got;
        if (!end) {
            EXPECT_TRUE(addSilence(t, kSamplesPerFrame, error));
        }
        EXPECT_TRUE(feedAac(t, end, error)) << error;
        while (receiveAac(t, packet) == 0) {
            got += hex(packet->data, packet->size) + " @" + std::to_string(packet->pts) + "/" +
                   std::to_string(packet->dts) + "+" + std::to_string(packet->duration) + " " +
                   std::to_string(packet->flags) + "; ";
            av_packet_unref(packet);
        }
        return got;
    };
    for (int n = 0; n <= 300; ++n) {
        if (n == 150) {
            restartAudioAt(encoded, 400 * kSamplesPerFrame);
            restartAudioAt(repeated, 400 * kSamplesPerFrame);
        }
        ASSERT_EQ(frame(repeated, n == 300), frame(encoded, n == 300)) << "frame " << n;
    }
    EXPECT_NE(repeated.repeated, nullptr);  // the encoder rested
    av_packet_free(&packet);
    closeAac(encoded);
    closeAac(repeated);
}

}  // namespace

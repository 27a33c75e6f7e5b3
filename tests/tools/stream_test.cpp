// vantrel-stream run as a program: recordings decoded and compared with what
// vantrel-snapshot renders, network streams taken by a real receiver (FFmpeg's
// own program) that goes away and comes back, and the ways it refuses to start.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "feed/listener.h"
#include "tests/child_process.h"
#include "tests/feed/loopback.h"
#include "tests/tools/nginx.h"
#include "tests/tools/stream_media.h"
#include "tools/stream/hls.h"
#include "tools/stream/intake.h"

namespace {

using namespace stream_media;
using namespace test_nginx;
using namespace std::chrono_literals;

constexpr auto kStart = 30s;  // fonts, encoders, the first packet

int sendPage(int port, const std::string& example) {
    return sendFile(port, VANTREL_EXAMPLES "/" + example);
}

// The picture vantrel-snapshot shows once these examples have arrived.
std::string snapshotOf(const fs::path& dir, const std::vector<std::string>& examples) {
    std::vector<std::string> files;
    for (const std::string& e : examples)
        files.push_back(VANTREL_EXAMPLES "/" + e);
    return snapshot(dir, files);
}

// Keyframes come every 2 s of the stream's frame count, and nowhere else; a
// connection starts at a keyframe of its own, so the second may come sooner.
void expectKeyframesEvery120(const Decoded& d, const std::string& what) {
    ASSERT_FALSE(d.keys.empty()) << what;
    EXPECT_EQ(d.keys.front(), 0u) << what;
    for (size_t i = 1; i < d.keys.size(); ++i)
        EXPECT_EQ(d.keys[i] - d.keys[i - 1], 120u) << what;
}

// The first channel of a file's sound track, decoded (AAC gives floats).
std::vector<float> decodeSound(const fs::path& path) {
    std::vector<float> left;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return left;
    avformat_find_stream_info(format, nullptr);
    const int a = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    AVCodecContext* codec = nullptr;
    if (a >= 0) {
        const AVCodecParameters* par = format->streams[a]->codecpar;
        codec = avcodec_alloc_context3(avcodec_find_decoder(par->codec_id));
        avcodec_parameters_to_context(codec, par);
        avcodec_open2(codec, codec->codec, nullptr);
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const auto take = [&] {
        while (avcodec_receive_frame(codec, frame) == 0)
            if (frame->format == AV_SAMPLE_FMT_FLTP) {
                const float* samples = reinterpret_cast<const float*>(frame->extended_data[0]);
                left.insert(left.end(), samples, samples + frame->nb_samples);
            }
    };
    while (codec != nullptr && av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == a && avcodec_send_packet(codec, packet) >= 0) take();
        av_packet_unref(packet);
    }
    if (codec != nullptr) avcodec_send_packet(codec, nullptr), take();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    return left;
}

constexpr int kClockSeconds = 12;  // seconds of a running clock that a recording may show

// What the display shows once each prefix of pages has arrived (each
// picture once, in order), at every second of a clock that runs from kTime
// on: [picture][second], RGB.
std::vector<std::vector<std::string>> settledPictures(const fs::path& dir,
                                                      const std::vector<std::string>& pages) {
    std::vector<std::vector<std::string>> settled;
    for (size_t k = 0; k <= pages.size(); ++k) {
        // Frame 1 shows kTime; every 60th frame after it the next second.
        std::string args = std::string("-q --fonts '" VANTREL_TEST_FONT_DIR "' --time '") + kTime +
                           "' --clock run --from 1 --to " +
                           std::to_string(60 * (kClockSeconds - 1) + 1) + " --step 60 -o '" +
                           (dir / "second-%05d.png").string() + "'",
                    output;
        for (size_t i = 0; i < k; ++i)
            args += " '" VANTREL_EXAMPLES "/" + pages[i] + "'";
        EXPECT_EQ(runProgram(VANTREL_SNAPSHOT, args, output), 0) << output;
        std::vector<std::string> seconds;
        for (int second = 0; second < kClockSeconds; ++second) {
            char name[32];
            std::snprintf(name, sizeof name, "second-%05d.png", 60 * second + 1);
            const Decoded d = decode(dir / name);
            seconds.push_back(d.pictures.empty() ? std::string() : d.pictures.back());
        }
        if (settled.empty() || seconds != settled.back()) settled.push_back(seconds);
    }
    return settled;
}

// A lossless recording while pages arrive, on a running clock, ended by
// SIGTERM: skip pictures meet page changes, keyframes and the clock's
// seconds. Every frame decodes at FFmpeg's strictest error detection to
// exactly what vantrel-snapshot renders for the messages so far at that
// frame's second (a frame composed while a page was being stored may show it
// half old and half new); each settled picture comes, in order; the frames
// follow each other without a gap; most are skip pictures of a few bytes.
TEST(StreamRecording, LosslessFramesAreTheSnapshots) {
    TempFolder folder("stream-lossless");
    const fs::path& dir = folder.path;
    const int port = freePort();
    const std::vector<std::string> pages = {"02-front-page.json", "03-chain-first.json",
                                            "04-chain-second.json", "06-warning.json"};
    {
        Child stream(streamArgs(port, {"--lossless", "--clock", "run", "-o", "rec.mp4"}), dir,
                     "stream");
        ASSERT_TRUE(waitFor(stream.err, "live on rec.mp4", kStart)) << readWhole(stream.err);
        for (const std::string& page : pages) {
            std::this_thread::sleep_for(300ms);
            ASSERT_EQ(sendPage(port, page), 0) << page;
        }
        // A still stretch: skip pictures, a keyframe and the clock's seconds.
        std::this_thread::sleep_for(3s);
        kill(stream.pid, SIGTERM);
        ASSERT_TRUE(stream.ended(10s));
        EXPECT_EQ(stream.status, 0) << readWhole(stream.err);
    }
    // A busy machine may skip frames, each one counted; nothing is dropped.
    const std::string said = readWhole(dir / "stream.err");
    const size_t at = said.rfind("skipped ");
    ASSERT_NE(at, std::string::npos) << said;
    const long skipped = std::atol(said.c_str() + at + 8);
    EXPECT_NE(said.find("dropped 0 "), std::string::npos) << said;
    const auto settled = settledPictures(dir, pages);
    size_t shown = 0, torn = 0;
    const Decoded rec = decode(dir / "rec.mp4", 0, [&](const std::string& picture, int64_t pts) {
        const int64_t second = pts / 60;  // frame 0 shows kTime
        ASSERT_LT(second, kClockSeconds) << "frame " << pts;
        size_t k = shown;
        while (k < settled.size() && picture != settled[k][second])
            ++k;
        EXPECT_LE(k, shown + 1) << "a page never shown, frame " << pts;
        if (k < settled.size())
            shown = k;
        else
            ++torn;
    });
    EXPECT_TRUE(rec.clean && rec.audio && rec.errors == 0);
    EXPECT_NEAR(rec.firstSound, rec.firstPicture, 0.001);  // both start at the first keyframe
    EXPECT_GE(rec.keys.size(), 2u);
    EXPECT_EQ(shown + 1, settled.size()) << rec.pts.size() << " frames";
    EXPECT_LE(torn, pages.size());
    int64_t gaps = 0;
    for (size_t i = 1; i < rec.pts.size(); ++i) {
        ASSERT_GT(rec.pts[i], rec.pts[i - 1]) << "frame " << i;
        gaps += rec.pts[i] - rec.pts[i - 1] - 1;
    }
    EXPECT_EQ(gaps, skipped);
    // x264's own lossless picture of a still frame has about 1.5 kB.
    const auto few =
        std::count_if(rec.sizes.begin(), rec.sizes.end(), [](int n) { return n < 64; });
    EXPECT_GT(few * 2, static_cast<long>(rec.sizes.size()));
    folder.keep = HasFailure();
}

// A --duration run with a 1 kHz tone for music: its frames are paced by the
// clock (the 180 frames of 3 s take 3 s, and carry the times 0..179), and
// the tone comes out whole: over two seconds, all but a trace of the sound's
// energy is one unbroken 1 kHz sine (samples out of order, or a block
// dropped or repeated, break its phase and spread it over other pitches).
TEST(StreamRecording, FramesKeepTheClockAndMusicItsPitch) {
    TempFolder folder("stream-paced");
    const fs::path& dir = folder.path;
    std::string output;
    ASSERT_EQ(runProgram(FFMPEG_PROGRAM,
                         "-v error -f lavfi -i sine=frequency=1000:duration=10 '" +
                             (dir / "tone.wav").string() + "'",
                         output),
              0)
        << output;
    std::chrono::duration<double> onAir{};
    {
        Child stream(
            streamArgs(freePort(), {"--audio", "tone.wav", "--duration", "3s", "-o", "rec.ts"}),
            dir, "stream");
        ASSERT_TRUE(waitFor(stream.err, "live on", kStart)) << readWhole(stream.err);
        const auto live = std::chrono::steady_clock::now();
        ASSERT_TRUE(stream.ended(kStart));
        onAir = std::chrono::steady_clock::now() - live;
        EXPECT_EQ(stream.status, 0) << readWhole(stream.err);
    }
    EXPECT_GE(onAir.count(), 2.5);  // 2.98 s from the first frame; the line came just before
    const std::string said = readWhole(dir / "stream.err");
    const Decoded rec = decode(dir / "rec.ts");
    ASSERT_FALSE(rec.pts.empty()) << said;
    EXPECT_EQ(long(rec.pts.size()), summaryFigure(said, "frames")) << said;
    EXPECT_EQ(rec.pts.front() * 1000 + rec.pts.back(), 179);
    const std::vector<float> sound = decodeSound(dir / "rec.ts");
    constexpr size_t kFrom = 24000, kTo = 120000;  // 0.5 s to 2.5 s at 48 kHz
    ASSERT_GE(sound.size(), kTo);
    double c = 0, s = 0, energy = 0;
    for (size_t n = kFrom; n < kTo; ++n) {
        const double phase = 2 * M_PI * 1000 * double(n) / 48000;
        c += sound[n] * std::cos(phase), s += sound[n] * std::sin(phase);
        energy += double(sound[n]) * sound[n];
    }
    EXPECT_GT(2 * (c * c + s * s) / (double(kTo - kFrom) * energy), 0.99);
    folder.keep = HasFailure();
}

// SIGKILL halfway through a recording (for a 4:3 television) leaves a file
// that plays up to its last complete fragment.
TEST(StreamRecording, AKilledRecordingStillPlays) {
    TempFolder folder("stream-killed");
    const fs::path& dir = folder.path;
    {
        Child stream(streamArgs(freePort(), {"--aspect", "4:3", "-o", "rec.mp4"}), dir, "stream");
        ASSERT_TRUE(waitFor(stream.err, "live on", kStart));
        std::this_thread::sleep_for(5s);
        kill(stream.pid, SIGKILL);
        ASSERT_TRUE(stream.ended(5s));
    }
    const Decoded rec = decode(dir / "rec.mp4");
    EXPECT_TRUE(rec.clean);
    EXPECT_GE(rec.pts.size(), 240u);                   // two whole fragments of 2 s
    EXPECT_EQ(rec.width * 1000 + rec.height, 640480);  // 4:3 on square pixels
    folder.keep = HasFailure();
}

// A recording cut every 4 s, for 9 s: three files named by their start
// times, each starting with a keyframe at 0 and playable alone, which hold
// every frame the stream encoded, once. --keep-for removes the pattern's old
// files and nothing else: not a folder, a link, a newer file or another name.
TEST(StreamRecording, SegmentsHoldEveryFrameOnce) {
    TempFolder folder("stream-segments");
    const fs::path& dir = folder.path;
    const auto old = fs::file_time_type::clock::now() - 3h;
    for (const char* name : {"rec-20200101-000000.mp4", "rec-20200101-000000-1.mp4",
                             "rec-notes.mp4", "other-20200101-000000.mp4"}) {
        folder.write(name, "old");
        fs::last_write_time(dir / name, old);
    }
    fs::create_directory(dir / "rec-20200101-000001.mp4");
    fs::create_symlink("other-20200101-000000.mp4", dir / "rec-20200101-000002.mp4");
    folder.write("rec-20200101-000003.mp4", "new");
    {
        Child stream(streamArgs(freePort(), {"--segment", "4s", "--keep-for", "1h", "--duration",
                                             "9s", "-o", "rec-%Y%m%d-%H%M%S.mp4"}),
                     dir, "stream");
        ASSERT_TRUE(stream.ended(kStart));
        EXPECT_EQ(stream.status, 0) << readWhole(stream.err);
    }
    const std::string said = readWhole(dir / "stream.err");
    std::vector<std::string> files = filesLike(dir, "rec-20", ".mp4");
    for (const char* kept :
         {"rec-20200101-000001.mp4", "rec-20200101-000002.mp4", "rec-20200101-000003.mp4"}) {
        EXPECT_TRUE(std::find(files.begin(), files.end(), kept) != files.end()) << kept;
        files.erase(std::remove(files.begin(), files.end(), kept), files.end());
    }
    EXPECT_TRUE(fs::exists(dir / "rec-notes.mp4") && fs::exists(dir / "other-20200101-000000.mp4"));
    ASSERT_EQ(files.size(), 3u) << said;
    size_t frames = 0;
    for (const std::string& file : files) {
        const Decoded part = decode(dir / file);
        EXPECT_TRUE(part.clean && part.audio) << file;
        ASSERT_FALSE(part.keys.empty()) << file;
        EXPECT_EQ(part.keys.front(), 0u) << file;
        EXPECT_EQ(part.pts.front(), 0) << file;
        EXPECT_NE(said.find("recording to " + file), std::string::npos) << said;
        frames += part.pts.size();
    }
    EXPECT_EQ(static_cast<long>(frames),
              summaryFigure(said, "frames") - summaryFigure(said, "dropped"))
        << said;
    folder.keep = HasFailure();
}

// HLS stopped (SIGTERM) and started again, with -y: the playlist goes on
// with the next sequence numbers and segment names after a break, every
// segment keeps its wall clock time, and no segment is left that the
// playlist does not name (a killed run's too); other files stay.
TEST(StreamHls, ARestartContinuesThePlaylist) {
    TempFolder folder("stream-hls");
    const fs::path& dir = folder.path;
    const auto segmentNumbers = [&] {
        std::vector<long> numbers;
        for (const std::string& name : playlistSegments(readWhole(dir / "live.m3u8")))
            numbers.push_back(std::atol(name.c_str() + 4));
        return numbers;
    };
    {
        Child stream(streamArgs(freePort(), {"-o", "live.m3u8"}), dir, "first");
        ASSERT_TRUE(waitFor(stream.err, "live on", kStart)) << readWhole(stream.err);
        std::this_thread::sleep_for(5s);
        kill(stream.pid, SIGTERM);
        ASSERT_TRUE(stream.ended(10s));
        EXPECT_EQ(stream.status, 0) << readWhole(stream.err);
    }
    const std::vector<long> first = segmentNumbers();
    ASSERT_GE(first.size(), 2u) << readWhole(dir / "live.m3u8");
    for (const char* name :
         {"live77.ts", "live9.ts.tmp", "live.m3u8.tmp", "livex.ts", "live-1.ts", "other1.ts"})
        folder.write(name, "left over");
    {
        Child stream(streamArgs(freePort(), {"-y", "--duration", "5s", "-o", "live.m3u8"}), dir,
                     "second");
        ASSERT_TRUE(stream.ended(kStart));
        EXPECT_EQ(stream.status, 0) << readWhole(stream.err);
    }
    const std::string playlist = readWhole(dir / "live.m3u8");
    const std::vector<long> both = segmentNumbers();
    ASSERT_GT(both.size(), first.size()) << playlist;
    EXPECT_TRUE(std::equal(first.begin(), first.end(), both.begin())) << playlist;
    for (size_t i = 1; i < both.size(); ++i)
        EXPECT_EQ(both[i], both[i - 1] + 1) << playlist;
    const auto count = [&](const std::string& tag) {
        size_t n = 0;
        for (size_t at = playlist.find(tag); at != std::string::npos;
             at = playlist.find(tag, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("#EXT-X-DISCONTINUITY\n"), 1u) << playlist;
    EXPECT_EQ(count("#EXT-X-PROGRAM-DATE-TIME:"), both.size()) << playlist;
    std::vector<std::string> named = playlistSegments(playlist);
    std::sort(named.begin(), named.end());
    std::vector<std::string> segments;
    for (const std::string& name : filesLike(dir, "live", ""))
        if (isHlsSegmentName("live", name)) segments.push_back(name);
    EXPECT_EQ(segments, named);
    for (const char* name : {"livex.ts", "live-1.ts", "other1.ts"})
        EXPECT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_FALSE(fs::exists(dir / "live.m3u8.tmp"));
    const Decoded played = decode(dir / "live.m3u8");
    EXPECT_TRUE(played.clean && played.audio);
    EXPECT_GE(played.pts.size(), both.size() * 60);
    folder.keep = HasFailure();
}

// A platform's ingest (RTMP, Debian's nginx with its RTMP module, recording
// what it takes), a studio feed (UDP, taken by FFmpeg's own program) and HLS
// served by a web server (nginx, reading as www-data does): the frames arrive
// at 720 x 480 with sound and a keyframe every 120 frames. The ingest is
// killed and started again: the stream comes back by itself, and a page sent
// while it was away is on air after it. An ingest that refuses the publisher
// is said to refuse the stream key.
TEST(StreamNetwork, ReceiversGetTheStreamAndItComesBack) {
    if (!nginxInstalled()) GTEST_SKIP() << "no nginx with its RTMP module (scripts/install-deps)";
    TempFolder folder("stream-network");
    const fs::path& dir = folder.path;
    const int port = freePort();
    NginxSetup ingest;
    ingest.rtmpPort = freePort();
    ingest.httpPort = freePort();
    const std::string server = "rtmp://127.0.0.1:" + std::to_string(ingest.rtmpPort);
    {
        auto first = startNginx(dir / "first", ingest);
        ASSERT_TRUE(first) << readWhole(dir / "first" / "error.log");
        // The key from a file, said nowhere: not in a line, not in the health file.
        const std::string key = folder.write("key", "secret-key-51\n");
        Child stream(streamArgs(port, {"-o", server + "/live", "--key-file", key, "--status",
                                       "status.json"}),
                     dir, "stream");
        ASSERT_TRUE(waitFor(stream.err, "live on", kStart)) << readWhole(stream.err);
        ASSERT_EQ(sendPage(port, "02-front-page.json"), 0);
        std::this_thread::sleep_for(4500ms);
        kill(first->pid, SIGKILL);
        first.reset();
        ASSERT_TRUE(waitFor(stream.err, "lost", 15s)) << readWhole(stream.err);
        ASSERT_EQ(sendPage(port, "06-warning.json"), 0);  // while the ingest is away
        auto second = startNginx(dir / "second", ingest);
        ASSERT_TRUE(second) << readWhole(dir / "second" / "error.log");
        ASSERT_TRUE(waitFor(stream.err, "reconnected", 30s)) << readWhole(stream.err);
        std::this_thread::sleep_for(2500ms);
        kill(stream.pid, SIGTERM);
        ASSERT_TRUE(stream.ended(10s));
        EXPECT_EQ(stream.status, 0);
        EXPECT_EQ(readWhole(stream.err).find("refused"), std::string::npos);
        for (const char* file : {"stream.err", "stream.out", "status.json"})
            EXPECT_EQ(readWhole(dir / file).find("secret"), std::string::npos) << file;

        // Publishing denied, and refused by the ingest's on_publish check;
        // the password and the key are said nowhere.
        const std::string withUser =
            "rtmp://user:secret-password@127.0.0.1:" + std::to_string(ingest.rtmpPort);
        for (const char* app : {"shut", "refuse"}) {
            Child refused(
                streamArgs(port, {"--retries", "0", "-o", withUser + "/" + app + "/secret-key"}),
                dir, app);
            ASSERT_TRUE(refused.ended(kStart)) << app;
            EXPECT_EQ(refused.status, 1) << app;
            EXPECT_NE(
                readWhole(refused.err).find("the server refused the stream; check the stream key"),
                std::string::npos)
                << readWhole(refused.err);
            EXPECT_EQ(readWhole(refused.err).find("secret"), std::string::npos)
                << readWhole(refused.err);
        }
    }
    const Decoded first = decode(dir / "first/records/secret-key-51.flv"),
                  second = decode(dir / "second/records/secret-key-51.flv");
    EXPECT_EQ(first.width * 1000 + first.height, 720480);
    EXPECT_TRUE(first.audio && second.audio);
    expectKeyframesEvery120(first, "first connection");
    expectKeyframesEvery120(second, "second connection");
    ASSERT_FALSE(second.pictures.empty());
    const std::string warning = snapshotOf(dir, {"02-front-page.json", "06-warning.json"});
    const std::string front = snapshotOf(dir, {"02-front-page.json"});
    EXPECT_LT(meanDifference(second.pictures.back(), warning), 3.0);
    EXPECT_GT(meanDifference(second.pictures.back(), front), 10.0);

    // HLS written as the channel's service writes it (umask 022, into a
    // folder of mode 0755) is served by a web server reading as www-data.
    fs::create_directories(dir / "hls");
    for (const fs::path& d : {dir, dir / "hls"})
        fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    {
        const mode_t before = umask(022);
        Child stream(streamArgs(port, {"-o", "hls/live.m3u8"}), dir, "hls");
        umask(before);
        const auto segments = [&] {
            const std::string list = readWhole(dir / "hls/live.m3u8");
            size_t n = 0;
            for (size_t at = list.find("#EXTINF"); at != std::string::npos;
                 at = list.find("#EXTINF", at + 1))
                ++n;
            return n;
        };
        for (const auto end = std::chrono::steady_clock::now() + kStart;
             segments() < 3 && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(100ms);
        ASSERT_GE(segments(), 3u) << readWhole(stream.err);
        NginxSetup web;
        web.httpPort = freePort();
        web.webRoot = dir / "hls";
        web.asWebUser = true;
        auto server = startNginx(dir / "web", web);
        ASSERT_TRUE(server) << readWhole(dir / "web" / "error.log");
        Child player({FFMPEG_PROGRAM, "-nostdin", "-v", "error", "-y", "-i",
                      "http://127.0.0.1:" + std::to_string(web.httpPort) + "/live.m3u8", "-c",
                      "copy", "-t", "4", "served.ts"},
                     dir, "player");
        ASSERT_TRUE(player.ended(30s));
        EXPECT_EQ(player.status, 0) << readWhole(player.err);
        for (const auto& entry : fs::directory_iterator(dir / "hls")) {
            const auto mode = static_cast<unsigned>(entry.status().permissions());
            EXPECT_EQ(mode & 0004u, 0004u) << entry.path() << std::oct << " mode " << mode;
        }
    }
    const Decoded served = decode(dir / "served.ts");
    EXPECT_EQ(served.width * 1000 + served.height, 720480);
    EXPECT_GE(served.pts.size(), 120u);

    // UDP: the receiver listens first; the stream ends by itself.
    const std::string udp = "udp://127.0.0.1:" + std::to_string(freePort(SOCK_DGRAM));
    {
        Child taker({FFMPEG_PROGRAM, "-nostdin", "-v", "error", "-y", "-i",
                     udp + "?timeout=3000000", "-c", "copy", "udp.ts"},
                    dir, "udp");
        std::this_thread::sleep_for(500ms);
        Child stream(streamArgs(port, {"--duration", "5s", "-o", udp}), dir, "stream");
        ASSERT_TRUE(stream.ended(kStart) && taker.ended(15s));
        EXPECT_EQ(stream.status, 0) << readWhole(stream.err);
    }
    const Decoded ts = decode(dir / "udp.ts");
    EXPECT_EQ(ts.width * 1000 + ts.height, 720480);
    EXPECT_TRUE(ts.audio);
    EXPECT_GE(ts.pts.size(), 240u);

    // SRT to a receiver that listens: a stop at the end loses no frame.
    const std::string srt = "srt://127.0.0.1:" + std::to_string(freePort(SOCK_DGRAM));
    {
        Child taker({FFMPEG_PROGRAM, "-nostdin", "-v", "error", "-y", "-i", srt + "?mode=listener",
                     "-c", "copy", "srt.ts"},
                    dir, "srt");
        std::this_thread::sleep_for(500ms);
        Child stream(streamArgs(port, {"--duration", "3s", "-o", srt + "?mode=caller"}), dir,
                     "stream");
        ASSERT_TRUE(stream.ended(kStart) && taker.ended(15s));
        EXPECT_EQ(stream.status, 0) << readWhole(stream.err);
    }
    const std::string said = readWhole(dir / "stream.err");
    const Decoded srtFile = decode(dir / "srt.ts");
    EXPECT_TRUE(srtFile.audio);
    EXPECT_EQ(long(srtFile.pts.size()),
              summaryFigure(said, "frames") - summaryFigure(said, "dropped"))
        << said;
    folder.keep = HasFailure();
}

// What the stream refuses, and what it says: bad options (2), a start it
// cannot make (1, nothing left behind, nothing removed that the stream did
// not make: a FIFO stays), a recording or a playlist that fails (1, what it
// wrote kept); and what
// it goes on through (0): a sender from outside the allowed networks (closed
// unread), a status file it cannot write, a music file that disappears.
TEST(StreamTool, RefusesWhatItCannotDo) {
    TempFolder folder("stream-refusals");
    const fs::path& dir = folder.path;
    std::ofstream(dir / "taken.mp4") << "an earlier recording";
    std::ofstream(dir / "stream.key") << "secret-key\n";
    std::ofstream(dir / "empty.key") << "\n";
    for (const char* tone : {"gone", "stays"}) {
        std::string output;
        ASSERT_EQ(
            runProgram(FFMPEG_PROGRAM,
                       "-v error -f lavfi -i sine=duration=0.5 '" + (dir / tone).string() + ".wav'",
                       output),
            0)
            << output;
    }
    ASSERT_EQ(mkfifo((dir / "fifo.mp4").c_str(), 0644), 0);
    enum Action { kNothing, kSend, kDeleteMusic, kHangUp, kStopWhileConnecting, kSmallFiles };
    const std::string beside = "udp://127.0.0.1:" + std::to_string(freePort(SOCK_DGRAM));
    const int busy = freePort();
    const int held = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<uint16_t>(busy));
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    listen(held, 1);
    const struct {
        std::vector<std::string> args;
        int status;
        std::string says;  // on standard error
        Action during;     // what happens while it runs
    } cases[] = {
        {{"--help"}, 0, "", kNothing},
        {{"--duration", "2s"}, 2, "-o OUTPUT is required", kNothing},
        {{"-o", "x.mp4", "--bitrate", "5"}, 2, "--bitrate wants 100 to 50000", kNothing},
        {{"-o", "x.mp4", "--allow", "10.1.2.3/8"}, 2, "--allow wants a network", kNothing},
        {{"-o", "x.avi"}, 2, "cannot tell the container from the name", kNothing},
        {{"-o", "ftp://example.org/x"}, 2, "unknown scheme", kNothing},
        {{"-o", "taken.mp4"}, 1, "taken.mp4 exists; -y replaces it", kNothing},
        {{"-o", "no/such/folder/x.mp4"}, 1, "cannot write no/such/folder/x.mp4", kNothing},
        {{"--fonts", ".", "-o", "x.mp4"}, 1, "no FONT01.tiga", kNothing},
        {{"--listen", "127.0.0.1:" + std::to_string(busy), "-o", "x.mp4"},
         1,
         "vantrel-stream: cannot take pages on 127.0.0.1:" + std::to_string(busy) +
             ": address already in use (another stream or preview? --listen picks another port)",
         kNothing},
        {{"-y", "--format", "mpegts", "-o", "/dev/full"},
         1,
         "/dev/full is not a regular file",
         kNothing},
        // An output that never went live is a failure, however the run ended.
        {{"--duration", "2s", "-o", "rtmp://127.0.0.1:" + std::to_string(freePort()) + "/live/k"},
         1,
         "cannot reach rtmp://127.0.0.1:",
         kNothing},
        // A stop is not held by a server that takes the connection and never answers.
        {{"-o", "rtmp://127.0.0.1:" + std::to_string(busy) + "/live/k"},
         1,
         "connecting to",
         kStopWhileConnecting},
        {{"-q", "--listen", "0.0.0.0:" + std::to_string(freePort()), "-o", "hup.ts"},
         0,
         "can put pages on air; --allow NET/BITS names the senders",
         kHangUp},
        {{"-o", "fifo.mp4"}, 1, "fifo.mp4 is not a regular file", kNothing},
        // A key has an rtmp output to complete, or is empty (as a unit hands it).
        {{"--key-file", "stream.key", "-o", "x.ts"},
         2,
         "--key-file: a stream key completes an rtmp:// or rtmps:// URL",
         kNothing},
        {{"--key-file", "empty.key", "--duration", "1s", "-o", "keyless.ts"},
         0,
         "live on keyless.ts",
         kNothing},
        {{"--segment", "1h", "-o", "plain.mp4"},
         2,
         "--segment needs a recording named by its",
         kNothing},
        {{"--keep-for", "1d", "-o", "x.m3u8"}, 2, "--keep-for is for a recording", kNothing},
        {{"--segment", "1h", "-o", "x-%Q.mp4"}, 2, "%Q is not a time field", kNothing},
        // A recording that fails ends itself, not the other outputs.
        {{"--duration", "4s", "-o", "big.ts", "-o", beside},
         1,
         "big.ts: cannot write: File too large",
         kSmallFiles},
        {{"--duration", "10s", "-o", "big.m3u8"},
         1,
         "cannot write big0.ts.tmp: File too large",
         kSmallFiles},
        {{"--allow", "10.0.0.0/8", "--duration", "3s", "-o", "allowed.ts"},
         0,
         "refused connection from 127.0.0.1: not an allowed sender",
         kSend},
        {{"--audio", "missing.mp3", "-o", "x.mp4"}, 1, "cannot play missing.mp3", kNothing},
        {{"--retries", "0", "-o", "rtmp://nowhere.invalid/live/key"}, 1, "unknown host", kNothing},
        {{"--status", "no/such/folder/s.json", "--duration", "2s", "-o", "status.ts"},
         0,
         "cannot write status file no/such/folder/s.json",
         kNothing},
        {{"--audio", "gone.wav", "--audio", "stays.wav", "--duration", "5s", "-o", "music.ts"},
         0,
         "cannot play gone.wav",
         kDeleteMusic},
    };
    int row = 0;
    for (const auto& c : cases) {
        const int port = freePort();
        // A later option wins over streamArgs' own. Small files: as a full
        // disk, every file the stream writes stops at 200 kB.
        rlimit files = {};
        getrlimit(RLIMIT_FSIZE, &files);
        const rlimit small = {200000, files.rlim_max};
        if (c.during == kSmallFiles) setrlimit(RLIMIT_FSIZE, &small);
        Child stream(streamArgs(port, c.args), dir, "row" + std::to_string(++row));
        setrlimit(RLIMIT_FSIZE, &files);
        if (c.during != kNothing && c.during != kSmallFiles) {
            ASSERT_TRUE(waitFor(stream.err,
                                c.during == kStopWhileConnecting ? "connecting to" : "live on",
                                kStart));
        }
        if (c.during == kSend) {
            EXPECT_NE(sendPage(port, "02-front-page.json"), 0);
        }
        if (c.during == kDeleteMusic) fs::remove(dir / "gone.wav");
        if (c.during == kHangUp || c.during == kStopWhileConnecting) {
            std::this_thread::sleep_for(1s);
            kill(stream.pid, c.during == kHangUp ? SIGHUP : SIGTERM);
            // A stop ends the stream within 5 s, whatever its outputs are doing.
            EXPECT_TRUE(stream.ended(5s)) << c.args.back();
        }
        ASSERT_TRUE(stream.ended(kStart)) << c.args.back();
        EXPECT_EQ(stream.status, c.status) << c.args.back();
        const std::string said = readWhole(stream.err);
        EXPECT_NE(said.find(c.says), std::string::npos) << c.args.back() << ": " << said;
        // Quiet hides the status line, never the summary.
        if (c.args.front() == "-q") {
            EXPECT_NE(said.find("vantrel-stream: on air 0:00:"), std::string::npos);
        }
        // Beside the recording that failed, the other output went on to the end.
        if (std::find(c.args.begin(), c.args.end(), beside) != c.args.end()) {
            EXPECT_NE(said.find("[big.ts: failed]  [" + beside + ": ended]"), std::string::npos)
                << said;
        }
    }
    close(held);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() != ".out" && entry.path().extension() != ".err")
            left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left,
              (std::vector<std::string>{"allowed.ts", "big.m3u8", "big.ts", "big0.ts", "empty.key",
                                        "fifo.mp4", "hup.ts", "keyless.ts", "music.ts", "status.ts",
                                        "stays.wav", "stream.key", "taken.mp4"}));
    EXPECT_TRUE(decode(dir / "hup.ts").clean);
    EXPECT_EQ(playlistSegments(readWhole(dir / "big.m3u8")), std::vector<std::string>{"big0.ts"});
    EXPECT_EQ(readWhole(dir / "taken.mp4"), "an earlier recording");
    struct stat fifo = {};
    EXPECT_TRUE(lstat((dir / "fifo.mp4").c_str(), &fifo) == 0 && S_ISFIFO(fifo.st_mode));
    folder.keep = HasFailure();
}

// The page port serves senders side by side: with 50 silent peers connected a
// page is still answered (and so stored) within 1 s, where one connection after
// another would keep it 5 s behind each peer. Messages are stored in the order
// they complete, each traced in one piece with --trace; a 65th sender cuts the
// one idle longest, and a silent one is cut at its 5 s.
TEST(StreamPages, SilentSendersHoldNoPageBack) {
    TempFolder folder("stream-senders");
    const fs::path& dir = folder.path;
    const int port = freePort();
    Child stream(streamArgs(port, {"--trace", "-o", "pages.ts"}), dir, "stream");
    ASSERT_TRUE(waitFor(stream.err, "live on", kStart)) << readWhole(stream.err);
    constexpr int kQuickMs = 1000, kSilentMs = 3000, kSilent = 50;
    std::vector<NetSocket> silent;
    for (int i = 0; i < kSilent; ++i)
        silent.push_back(connectTo(port, kSilentMs));
    NetSocket slow = connectTo(port, kQuickMs);  // begins first, ends second
    sendText(slow, "1");
    EXPECT_EQ(roundTrip(port, "30#{\"pageData\":{\"pageNumber\":20}}", kQuickMs), kFeedReply);
    sendText(slow, "3#{\"topPage\":3}");
    EXPECT_EQ(takeReply(slow), kFeedReply);
    while (static_cast<int>(silent.size()) <= kIntakeConnections)
        silent.push_back(connectTo(port, kSilentMs));
    EXPECT_EQ(takeReply(silent[0]), kFeedReply);  // well before its 5 s
    EXPECT_TRUE(waitFor(stream.err, "read from 127.0.0.1: cut", 5s));
    EXPECT_TRUE(waitFor(stream.err, "read from 127.0.0.1: timed out", 10s));
    for (size_t i = 1; i < silent.size(); ++i)
        netClose(silent[i]);
    kill(stream.pid, SIGTERM);
    ASSERT_TRUE(stream.ended(10s));
    EXPECT_EQ(stream.status, 0);
    const std::string out = readWhole(stream.out);
    const size_t page = out.find(
        "expected: 33  received: 33\n30#{\"pageData\":{\"pageNumber\":20}}\nsize: 33\n\n"
        "page 20 stored, 33 bytes, from 127.0.0.1\n");
    const size_t top =
        out.find("\n13#{\"topPage\":3}\nsize: 16\n\nmessage of 16 bytes from 127.0.0.1: no page\n");
    EXPECT_TRUE(page != std::string::npos && top != std::string::npos && page < top) << out;
    EXPECT_NE(out.find("\nsize: 0\n\nno JSON object in received data\n"
                       "message of 0 bytes from 127.0.0.1: no page\n"),
              std::string::npos);
    folder.keep = HasFailure();
}

// The channel unit as installed, on this build's program and fonts: it
// verifies without a word, and systemd rates its exposure no worse than 5.9,
// where it stood when channels ran as a dynamic user (the threshold counts
// tenths).
TEST(StreamService, TheUnitVerifies) {
    if (access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze here";
    std::string output;
    EXPECT_EQ(runProgram("systemd-analyze", "verify '" VANTREL_STREAM_UNIT "'", output), 0)
        << output;
    EXPECT_EQ(output, "");
    EXPECT_EQ(
        runProgram("systemd-analyze",
                   "security --offline=true --threshold=59 '" VANTREL_STREAM_UNIT "'", output),
        0)
        << output;
}

}  // namespace

#include "recording/recording_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "camera/platform.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

namespace varnolde {

namespace {

    // The MP4 muxer's layout: the index up front without samples (empty_moov), a fragment at every
    // key frame (frag_keyframe), and fragments addressed from their own moof (default_base_moof),
    // as ISO BMFF readers in browsers expect.
    constexpr const char* fragmented_mp4 = "empty_moov+frag_keyframe+default_base_moof";

    // A fragment is written in one piece where it fits: the muxer keeps the fragment in progress
    // in memory, and this buffer hands a finished one to the file in a single write.
    constexpr int io_buffer_bytes = 8 << 20;

    // Puts a file's data on the disk, on a thread of its own, whenever asked. A request made while
    // a sync runs is taken by the next one (however many come meanwhile), so the one who asks
    // never waits for the disk.
    class DiskSync {
    public:
        DiskSync(int fd, std::function<int(int)> sync)
            : fd_(fd)
            , sync_(std::move(sync))
        {
            thread_ = std::thread([this] { run(); });
        }
        ~DiskSync() { finish(); }
        DiskSync(const DiskSync&) = delete;
        DiskSync& operator=(const DiskSync&) = delete;

        void request()
        {
            {
                std::scoped_lock guard(lock_);
                requested_ = true;
            }
            wake_.notify_one();
        }

        // One last sync of everything written so far; returns when it is done.
        void finish()
        {
            {
                std::scoped_lock guard(lock_);
                requested_ = true;
                closing_ = true;
            }
            wake_.notify_one();
            if (thread_.joinable())
                thread_.join();
        }

        // The errno of the first sync that failed, or 0.
        int error() const
        {
            std::scoped_lock guard(lock_);
            return error_;
        }

    private:
        void run()
        {
            std::unique_lock guard(lock_);
            for (;;) {
                wake_.wait(guard, [this] { return requested_ || closing_; });
                if (!requested_)
                    return;
                requested_ = false;
                guard.unlock();
                const int result = sync_(fd_);
                guard.lock();
                // A file system that cannot sync this file (EINVAL, ENOSYS, ENOTSUP) has nothing
                // to report; a failed writeback (EIO, ENOSPC, EDQUOT) lost data.
                const int error = -result;
                if (result < 0 && error != EINVAL && error != ENOSYS && error != ENOTSUP
                    && error_ == 0)
                    error_ = error;
            }
        }

        const int fd_;
        const std::function<int(int)> sync_;
        mutable std::mutex lock_;
        std::condition_variable wake_;
        bool requested_ = false; // guarded by lock_
        bool closing_ = false; // guarded by lock_
        int error_ = 0; // guarded by lock_
        std::thread thread_;
    };

}

struct RecordingWriter::Encoder {
    int fd = -1;
    int io_error = 0; // errno of the first write that failed
    std::int64_t position = 0; // where the next write lands
    std::int64_t good_end = 0; // the end of the last complete fragment
    std::uint64_t packets = 0; // packets handed to the muxer
    // The first timed frame's time, and the last frame's presentation time (none before the
    // first) and how long the one before it lasted, in frame intervals.
    std::optional<double> origin;
    std::optional<std::int64_t> last_pts;
    std::int64_t last_duration = 1;
    cv::Size size;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVStream* stream = nullptr;
    AVIOContext* io = nullptr;
    SwsContext* scaler = nullptr;
    AVFrame* picture = nullptr;
    AVPacket* packet = nullptr;
    AVPacket* first = nullptr; // the first frame, until the second tells how long it lasts
    std::unique_ptr<DiskSync> disk;

    ~Encoder()
    {
        disk.reset(); // its last sync, before the descriptor goes
        sws_freeContext(scaler);
        av_frame_free(&picture);
        av_packet_free(&packet);
        av_packet_free(&first);
        avcodec_free_context(&codec);
        if (format)
            avformat_free_context(format);
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        if (fd >= 0)
            close_file(fd);
    }

#if LIBAVFORMAT_VERSION_MAJOR >= 61
    static int write_to_file(void* opaque, const std::uint8_t* data, int size)
#else
    static int write_to_file(void* opaque, std::uint8_t* data, int size)
#endif
    {
        auto& self = *static_cast<Encoder*>(opaque);
        if (self.io_error)
            return AVERROR(self.io_error);
        int done = 0;
        while (done < size) {
            const std::int64_t n
                = write_file(self.fd, data + done, static_cast<std::size_t>(size - done));
            if (n <= 0) {
                self.io_error = n < 0 ? int(-n) : EIO;
                self.position += done;
                return AVERROR(self.io_error);
            }
            done += static_cast<int>(n);
        }
        self.position += size;
        return size;
    }

    static std::int64_t seek_in_file(void* opaque, std::int64_t offset, int whence)
    {
        auto& self = *static_cast<Encoder*>(opaque);
        if (whence & AVSEEK_SIZE) {
            const std::int64_t bytes = file_size(self.fd);
            return bytes < 0 ? AVERROR(int(-bytes)) : bytes;
        }
        const std::int64_t at = seek_file(self.fd, offset, whence & ~AVSEEK_FORCE);
        if (at < 0)
            return AVERROR(int(-at));
        self.position = at;
        return at;
    }

    bool set_up(int fps)
    {
        const AVCodec* mpeg4 = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
        if (!mpeg4 || avformat_alloc_output_context2(&format, nullptr, "mp4", nullptr) < 0)
            return false;
        stream = avformat_new_stream(format, nullptr);
        codec = avcodec_alloc_context3(mpeg4);
        picture = av_frame_alloc();
        packet = av_packet_alloc();
        if (!stream || !codec || !picture || !packet)
            return false;
        codec->width = size.width;
        codec->height = size.height;
        codec->pix_fmt = AV_PIX_FMT_YUV420P;
        // Each frame's time is kept to the nearest frame interval: a camera that slows down
        // leaves intervals empty, and the stream's rate stays the recording's (a finer time base
        // would keep the loop's jitter, and readers would take the file's rate for thousands of
        // frames a second).
        codec->time_base = AVRational { 1, fps };
        codec->framerate = AVRational { fps, 1 };
        codec->gop_size = fps; // a key frame, and with it a fragment, every second
        codec->max_b_frames = 0;
        codec->codec_tag = MKTAG('m', 'p', '4', 'v');
        // The rate OpenCV's writer spent on camera pictures: a tenth of a bit per pixel and frame.
        codec->bit_rate
            = std::max<std::int64_t>(400000, std::int64_t(size.width) * size.height * fps / 10);
        codec->thread_count = 1; // this writer's own thread is the encoder's
        if (format->oformat->flags & AVFMT_GLOBALHEADER)
            codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (avcodec_open2(codec, mpeg4, nullptr) < 0)
            return false;
        if (avcodec_parameters_from_context(stream->codecpar, codec) < 0)
            return false;
        stream->time_base = codec->time_base;
        stream->avg_frame_rate = codec->framerate;

        picture->format = codec->pix_fmt;
        picture->width = size.width;
        picture->height = size.height;
        if (av_frame_get_buffer(picture, 0) < 0)
            return false;
        scaler = sws_getContext(size.width, size.height, AV_PIX_FMT_BGR24, size.width, size.height,
            AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!scaler)
            return false;

        auto* buffer = static_cast<std::uint8_t*>(av_malloc(io_buffer_bytes));
        if (!buffer)
            return false;
        io = avio_alloc_context(
            buffer, io_buffer_bytes, 1, this, nullptr, &write_to_file, &seek_in_file);
        if (!io) {
            av_free(buffer);
            return false;
        }
        format->pb = io;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "movflags", fragmented_mp4, 0);
        const int header = avformat_write_header(format, &options);
        av_dict_free(&options);
        return header >= 0 && fragment_done();
    }

    // The muxer has just passed a complete fragment (or the file's start) to the I/O buffer: it
    // goes to the file, and to the disk, before the next one is begun.
    bool fragment_done()
    {
        avio_flush(io);
        if (io_error || io->error < 0)
            return false;
        if (const int error = disk->error()) {
            io_error = error;
            return false;
        }
        // The sync thread puts it on the disk: a wait for the disk can take seconds on a busy
        // one, and the queue would overflow meanwhile.
        disk->request();
        good_end = position;
        return true;
    }

    // Hands every packet the encoder has ready to the muxer. Returns the frames that are in
    // complete fragments afterwards, or nothing on a failure.
    bool drain(std::uint64_t& frames_in_file)
    {
        for (;;) {
            const int got = avcodec_receive_packet(codec, packet);
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
                return true;
            if (got < 0)
                return false;
            packet->stream_index = stream->index;
            // A frame lasts until the next one; the last one written lasts as long as the one
            // before it (the muxer takes a fragment's last duration from the next fragment).
            packet->duration = last_duration;
            av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
            // The first frame goes out in a fragment of its own, so even a recording cut short
            // within its first second leaves a picture; that fragment fixes where the next one
            // starts, so it waits for the second frame to learn how long the first one lasts.
            if (packets == 0 && !first) {
                first = av_packet_clone(packet);
                av_packet_unref(packet);
                if (!first)
                    return false;
                continue;
            }
            if (first) {
                first->duration = std::max<std::int64_t>(1, packet->dts - first->dts);
                if (!write_first(frames_in_file))
                    return false;
            }
            const bool key = packet->flags & AV_PKT_FLAG_KEY;
            const int written = av_write_frame(format, packet);
            av_packet_unref(packet);
            if (written < 0 || io_error)
                return false;
            ++packets;
            // A key frame closes the fragment before it.
            if (key) {
                if (!fragment_done())
                    return false;
                frames_in_file = packets - 1;
            }
        }
    }

    // Writes the held first frame in a fragment of its own.
    bool write_first(std::uint64_t& frames_in_file)
    {
        const int written = av_write_frame(format, first);
        av_packet_free(&first);
        if (written < 0 || io_error)
            return false;
        ++packets;
        if (av_write_frame(format, nullptr) < 0 || !fragment_done())
            return false;
        frames_in_file = 1;
        return true;
    }

    // The presentation time of a frame shown at `seconds` (none: the interval after the last),
    // in frame intervals, always after the last frame's.
    std::int64_t presentation_time(std::optional<double> seconds)
    {
        const std::int64_t nominal = last_pts ? *last_pts + 1 : 0;
        if (seconds && !origin)
            origin = *seconds - double(nominal) / codec->framerate.num;
        std::int64_t pts = nominal;
        if (seconds)
            pts = std::llround((*seconds - *origin) * codec->framerate.num);
        if (last_pts) {
            pts = std::max(pts, *last_pts + 1);
            last_duration = pts - *last_pts;
        }
        last_pts = pts;
        return pts;
    }

    bool encode(const cv::Mat& frame, std::optional<double> seconds, std::uint64_t& frames_in_file)
    {
        if (av_frame_make_writable(picture) < 0)
            return false;
        const std::uint8_t* rows[1] = { frame.data };
        const int strides[1] = { static_cast<int>(frame.step[0]) };
        sws_scale(scaler, rows, strides, 0, size.height, picture->data, picture->linesize);
        picture->pts = presentation_time(seconds);
        if (avcodec_send_frame(codec, picture) < 0)
            return false;
        return drain(frames_in_file);
    }

    // The end of a recording: what the encoder holds, the last fragment and the fragment index.
    bool finish(std::uint64_t& frames_in_file)
    {
        if (avcodec_send_frame(codec, nullptr) < 0 || !drain(frames_in_file))
            return false;
        if (first && !write_first(frames_in_file))
            return false;
        if (av_write_trailer(format) < 0 || !fragment_done())
            return false;
        frames_in_file = packets;
        return true;
    }

    // After a failure: the file is cut back to its last complete fragment, which players read
    // as a whole file.
    void abandon()
    {
        if (fd < 0)
            return;
        truncate_file(fd, good_end); // the sync at the end makes the cut durable
    }
};

std::size_t RecordingWriter::queue_capacity(cv::Size size)
{
    const std::size_t frame_bytes
        = std::max<std::size_t>(1, std::size_t(std::max(size.area(), 1)) * 3);
    return std::clamp<std::size_t>((std::size_t(256) << 20) / frame_bytes, 2, 30);
}

std::unique_ptr<RecordingWriter> RecordingWriter::open(
    int fd, cv::Size size, int fps, RecordingWriterSeams seams)
{
    auto encoder = std::make_unique<Encoder>();
    encoder->fd = fd;
    encoder->size = size;
    if (fd < 0 || size.width <= 0 || size.height <= 0 || fps < 1)
        return nullptr;
    std::unique_ptr<RecordingWriter> writer(new RecordingWriter());
    writer->size_ = size;
    writer->capacity_ = seams.capacity ? seams.capacity : queue_capacity(size);
    writer->before_encode_ = std::move(seams.before_encode);
    try {
        encoder->disk = std::make_unique<DiskSync>(
            fd, seams.sync_file ? std::move(seams.sync_file) : &sync_file_data);
        if (!encoder->set_up(fps))
            return nullptr;
        writer->encoder_ = std::move(encoder);
        writer->thread_ = std::thread([w = writer.get()] { w->run(); });
    } catch (const std::system_error&) {
        return nullptr;
    }
    return writer;
}

RecordingWriter::~RecordingWriter() { release(); }

bool RecordingWriter::write(const cv::Mat& frame, std::optional<double> seconds)
{
    if (released_)
        return false;
    // The encoder reads a whole picture of the writer's size: a frame of another size or type
    // would be read past its end, or as the wrong pixels.
    const bool fits = frame.size() == size_ && frame.type() == CV_8UC3 && frame.dims == 2;
    cv::Mat copy;
    {
        std::scoped_lock guard(lock_);
        if (failure_)
            return false;
        if (!fits || queue_.size() >= capacity_) {
            dropped_.fetch_add(1);
            return false;
        }
        if (!spare_.empty()) {
            copy = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    frame.copyTo(copy); // the caller reads its next frame into the same buffer
    {
        std::scoped_lock guard(lock_);
        queue_.push_back({ std::move(copy), seconds });
    }
    wake_.notify_one();
    return true;
}

void RecordingWriter::release()
{
    if (released_)
        return;
    released_ = true;
    {
        std::scoped_lock guard(lock_);
        closing_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable())
        thread_.join();
    encoder_.reset();
}

std::optional<WriteFailure> RecordingWriter::failure() const
{
    std::scoped_lock guard(lock_);
    return failure_;
}

void RecordingWriter::run()
{
    Encoder& encoder = *encoder_;
    std::uint64_t in_file = 0;
    bool ok = true;
    for (;;) {
        cv::Mat frame;
        std::optional<double> seconds;
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [this] { return closing_ || !queue_.empty(); });
            if (queue_.empty())
                break;
            frame = std::move(queue_.front().frame);
            seconds = queue_.front().seconds;
            queue_.pop_front();
        }
        if (before_encode_)
            before_encode_();
        ok = encoder.encode(frame, seconds, in_file);
        frames_in_file_.store(in_file);
        {
            std::scoped_lock guard(lock_);
            if (spare_.size() < 2)
                spare_.push_back(std::move(frame));
        }
        if (!ok)
            break;
    }
    if (ok) {
        ok = encoder.finish(in_file);
        frames_in_file_.store(in_file);
    }
    if (!ok)
        encoder.abandon();
    // The last sync: the whole file, or what a failure left of it.
    encoder.disk->finish();
    if (ok && encoder.disk->error()) {
        // Complete, but the disk did not take all of it.
        ok = false;
        encoder.io_error = encoder.disk->error();
    }
    if (ok)
        return;
    std::scoped_lock guard(lock_);
    failure_ = WriteFailure { encoder.io_error, encoder.io_error == 0 };
    queue_.clear();
}

}

#include "audio/audio_to_wav.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "audio/audio_info.h"
#include "base/exception.h"
#include "base/helpers.h"
#include "config/config.h"

namespace diduvuvir {

namespace {

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Capacity asked for the decoder's output pipe. A decoder writes a frame at a time; in a
// large pipe it runs ahead instead of waiting for this process every few frames, and
// each wake-up here collects more. (The input pipe keeps its default size: what sits in
// it counts as taken by the decoder, so a decoder that stops early would hide more.)
constexpr int kOutputPipeSize = 1 << 20;

void enlargePipe(int fd) {
  // Refused above the system's pipe-max-size; the default size then stays, which only
  // costs speed.
  (void)::fcntl(fd, F_SETPIPE_SZ, kOutputPipeSize);
}

void addArgs(Process& process, std::initializer_list<const char*> args) {
  for (const char* arg : args) process.addArg(String(arg));
}

}  // namespace

AudioToWAV::AudioToWAV(std::FILE* inStream)
    : inStream_(inStream),
      inBuf_(std::make_unique<unsigned char[]>(kBufferSize)),
      outBuf_(std::make_unique<char[]>(kBufferSize)) {
  // The reserved place of the header holds a header for no samples until writeHeader
  // runs, so a track cut short by a crash still reads as a WAV file.
  unsigned char header[kWAVHeaderSize];
  fillCDWAVHeader(header, 0);
  std::memcpy(outBuf_.get(), header, sizeof header);
}

AudioToWAV::~AudioToWAV() {
  closeInput();
  if (converter_) converter_->terminate();
  if (decoder_) decoder_->terminate();
}

void AudioToWAV::startConverter(std::unique_ptr<Process> decoder,
                                std::unique_ptr<Process> resampler) {
  if (converter_) throw Exception("AudioToWAV: converter already started");
  // Our own pipe into the first stage, so that one poll covers its input and the last
  // stage's output however many stages there are.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Exception("outPipe failed");
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  setNonBlocking(writeEnd.get());
  decoder->setInput(readEnd.release());
  decoder->logArgs();
  decoder->start(nullptr, true);
  if (resampler) {
    // The resampler reads the decoder's output pipe directly: the PCM of the first
    // stage never passes through this process.
    int out = ::fcntl(decoder->getOutFd(), F_DUPFD_CLOEXEC, 3);
    if (out < 0) throw Exception("inPipe failed");
    resampler->setInput(out);
    resampler->logArgs();
    resampler->start(nullptr, true);
    decoder_ = std::move(decoder);
    converter_ = std::move(resampler);
  } else {
    converter_ = std::move(decoder);
  }
  setNonBlocking(converter_->getOutFd());
  enlargePipe(converter_->getOutFd());
  inFd_ = std::move(writeEnd);
  errOpen_[0] = converter_->getErrFd() >= 0;
  errOpen_[1] = decoder_ && decoder_->getErrFd() >= 0;
}

bool AudioToWAV::startConverterFor(const unsigned char*, std::size_t, bool) {
  throw Exception("AudioToWAV: no converter");
}

void AudioToWAV::addInput(long long count) {
  if (count < 0 || count > std::numeric_limits<long long>::max() - toRead_) {
    throw Exception("AudioToWAV: invalid input count");
  }
  toRead_ += count;
}

int AudioToWAV::read(const char** chunk) {
  for (;;) {
    if (converter_ && state_ != kDecoderEnded) {
      // Wait only when something must move: input for the decoder, or a decoder that
      // has all its input and has yet to finish. Otherwise just take what is ready.
      const bool haveInput = inPos_ < inLen_ || toRead_ > 0;
      waitReady(inFd_.isOpen() ? haveInput : true);
      collectOutput();
    }

    if (state_ == kDecoderEnded) {
      if (toRead_ > 0 || inPos_ < inLen_) {
        // Keep the stream in step: what was announced is consumed.
        if (inStream_ != nullptr) skipBytes(inStream_, toRead_);
        toRead_ = 0;
        inPos_ = inLen_ = 0;
        throw Exception("unexpected end of converter");
      }
      return handOut(chunk);
    }
    if (outLen_ == kBufferSize) return handOut(chunk);

    if (!converter_) {
      // The subclass picks its decoder from the first bytes of the stream.
      if (toRead_ > 0 && inLen_ < kBufferSize) refill(true);
      const bool complete = inLen_ == kBufferSize || (toRead_ == 0 && state_ != kInputOpen);
      bool started;
      try {
        started = startConverterFor(inBuf_.get(), static_cast<std::size_t>(inLen_), complete);
        if (started ? !converter_ : complete) throw Exception("AudioToWAV: no converter");
      } catch (const Exception&) {
        // Without a decoder the track ends here: the announced input is consumed, so the
        // stream stays in step, and later calls only hand out the reserved header.
        if (inStream_ != nullptr) skipBytes(inStream_, toRead_);
        toRead_ = 0;
        inPos_ = inLen_ = 0;
        state_ = kDecoderEnded;
        throw;
      }
      if (!started && toRead_ == 0) return 0;
      continue;
    }

    if (toRead_ == 0) {
      if (state_ == kInputOpen) return 0;  // bytes still in inBuf_ wait for the next round
      if (state_ == kDecoderInputClosed) continue;
      if (inPos_ >= inLen_) {
        closeInput();
        state_ = kDecoderInputClosed;
        continue;
      }
    }
    feed();
  }
}

void AudioToWAV::waitReady(bool mayBlock) {
  if (mayBlock && trickle_ && batching_) {
    // Decoders write a frame (a few KB) at a time, and waking up for each one costs
    // more than its bytes. When the output trickles, give the decoder a millisecond to
    // fill its output pipe, which holds seconds of audio.
    const timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
    // A decoder that empties its input pipe during every pause waits for input, not for
    // us to read (a fast one such as sox on WAV data): pausing would starve it, so this
    // track does without. Once may just be a decoder that reads in large gulps.
    int queued = 0;
    if (inFd_.isOpen() && (inPos_ < inLen_ || toRead_ > 0) &&
        ::ioctl(inFd_.get(), FIONREAD, &queued) == 0 && queued == 0) {
      if (++starvedPauses_ >= kStarvedPauses) batching_ = false;
    } else {
      starvedPauses_ = 0;
    }
  }
  pollfd fds[4];
  nfds_t count = 0;
  fds[count++] = pollfd{converter_->getOutFd(), POLLIN, 0};
  const bool writing = inFd_.isOpen() && mayBlock;
  if (writing) fds[count++] = pollfd{inFd_.get(), POLLOUT, 0};
  // The error output is not wanted, but a tool blocked on a full error pipe would stop
  // its output too.
  const nfds_t firstErr = count;
  if (errOpen_[0]) fds[count++] = pollfd{converter_->getErrFd(), POLLIN, 0};
  if (errOpen_[1]) fds[count++] = pollfd{decoder_->getErrFd(), POLLIN, 0};
  int rc;
  while ((rc = ::poll(fds, count, mayBlock ? -1 : 0)) < 0 && errno == EINTR) {
  }
  // A write into a full pipe would only fail with EAGAIN: feed tries only when the
  // poll saw room (or did not look).
  inputReady_ = !writing || (rc > 0 && fds[1].revents != 0);
  if (rc <= 0) return;
  for (nfds_t i = firstErr; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    char discard[4096];
    ssize_t n = ::read(fds[i].fd, discard, sizeof discard);
    if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) {
      const bool first = errOpen_[0] && fds[i].fd == converter_->getErrFd();
      errOpen_[first ? 0 : 1] = false;
    }
  }
}

void AudioToWAV::collectOutput() {
  // The descriptor is non-blocking from the start (Process::readOutput would set that
  // again on every call, one more system call per chunk).
  ssize_t n = ::read(converter_->getOutFd(), outBuf_.get() + outLen_,
                     static_cast<std::size_t>(kBufferSize - outLen_));
  trickle_ = n > 0 && n < kTrickleBytes;
  if (n > 0) {
    outLen_ += static_cast<int>(n);
    total_ += n;
  } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    // A read error will not go away: take it as the end of the output.
    state_ = kDecoderEnded;
  }
}

void AudioToWAV::feed() {
  // A decoder that refused input (see below) gets no more; its end will tell.
  if (!inFd_.isOpen() || !inputReady_) return;
  if (inPos_ >= inLen_) refill(false);
  ssize_t n =
      ::write(inFd_.get(), inBuf_.get() + inPos_, static_cast<std::size_t>(inLen_ - inPos_));
  if (n > 0) {
    inPos_ += static_cast<int>(n);
  } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    // The decoder closed its input (EPIPE): stop feeding and wait for its output to end,
    // which reports the unused input.
    closeInput();
  }
}

void AudioToWAV::refill(bool append) {
  const int offset = append ? inLen_ : 0;
  // Never more than was announced, never more than the buffer has room for. Both are
  // above 0 whenever the callers get here; should either not be, the read is refused
  // instead of being sized from it.
  const long long room = kBufferSize - offset;
  if (toRead_ <= 0 || room <= 0) throw Exception("AudioToWAV: no input to read");
  const auto want = static_cast<std::size_t>(std::min(toRead_, room));
  const std::size_t got =
      inStream_ != nullptr ? std::fread(inBuf_.get() + offset, 1, want, inStream_) : 0;
  if (got == 0) {
    // Nothing more will come; the announced rest no longer counts.
    toRead_ = 0;
    throw Exception("unexpected end of inStream");
  }
  toRead_ -= static_cast<long long>(got);
  inLen_ = offset + static_cast<int>(got);
  if (!append) inPos_ = 0;
}

int AudioToWAV::handOut(const char** chunk) {
  *chunk = outBuf_.get();
  const int length = outLen_;
  outLen_ = 0;
  return length;
}

void AudioToWAV::writeHeader(std::FILE* track) const {
  unsigned char header[kWAVHeaderSize];
  const long long limit = 0xFFFFFFFFLL - 36;
  fillCDWAVHeader(header, static_cast<std::uint32_t>(std::min(total_, limit)));
  std::fseek(track, 0, SEEK_SET);
  std::fwrite(header, 1, sizeof header, track);
  std::fflush(track);
}

// ---------------------------------------------------------------------------------------
// The converters

void addSoxToCDArgs(Process& sox, int sampleRate, int channels) {
  if (sampleRate == 0) {
    addArgs(sox, {"-t", ".wav", "-"});
  } else {
    addArgs(sox, {"-t", "raw", "-r"});
    sox.addArg("%d", sampleRate);
    sox.addArg(String("-c"));
    sox.addArg("%d", channels);
    addArgs(sox, {"-b", "16", "-e", "signed-integer", "-"});
  }
  // "-b 16 -e signed-integer" is today's spelling of the old "-w" (16-bit words),
  // which current sox rejects as an invalid option.
  addArgs(sox, {"-t", ".raw", "-r", "44100", "-b", "16", "-e", "signed-integer", "-c", "2", "-"});
}

WAVToWAV::WAVToWAV(const Config& config, std::FILE* inStream) : AudioToWAV(inStream) {
  auto sox = std::make_unique<Process>(settings::toolPath(config, settings::Tool::kSox));
  addSoxToCDArgs(*sox, 0, 0);
  startConverter(std::move(sox));
}

MP3ToWAV::MP3ToWAV(const Config& config, std::FILE* inStream) : AudioToWAV(inStream) {
  auto mpg123 = std::make_unique<Process>(settings::toolPath(config, settings::Tool::kMpg123));
  addArgs(*mpg123, {"-q", "-r", "44100", "-s", "--stereo", "-"});
  startConverter(std::move(mpg123));
}

OggToWAV::OggToWAV(const Config& config, std::FILE* inStream)
    : AudioToWAV(inStream), config_(config) {
  // Reading the configuration now reports a missing tool item at the start of the
  // track, as the other converters do.
  settings::toolPath(config_, settings::Tool::kOgg123);
}

bool OggToWAV::startConverterFor(const unsigned char* head, std::size_t length, bool complete) {
  OggInfo info;
  const bool found = findVorbisIdentification(head, length, info);
  if (!found && !complete) return false;
  auto ogg123 = std::make_unique<Process>(settings::toolPath(config_, settings::Tool::kOgg123));
  addArgs(*ogg123, {"-d", "raw", "-f", "-", "-q", "-"});
  if (found && info.sampleRate > 0 && info.channels > 0) {
    sampleRate_ = info.sampleRate;
    channels_ = info.channels;
  }
  if (sampleRate_ > 0 && (sampleRate_ != 44100 || channels_ != 2)) {
    // ogg123 passes the stream's rate and channels through; sox makes CD audio of it.
    auto sox = std::make_unique<Process>(settings::toolPath(config_, settings::Tool::kSox));
    addSoxToCDArgs(*sox, sampleRate_, channels_);
    startConverter(std::move(ogg123), std::move(sox));
  } else {
    // Already CD layout, or no header to go by: ogg123 alone (and on a stream that is
    // not Vorbis it fails, which reports the unused input).
    startConverter(std::move(ogg123));
  }
  return true;
}

std::unique_ptr<AudioToWAV> newAudioToWAV(const Config& config, const String& type,
                                          std::FILE* inStream) {
  if (type.equalsIgnoreCase("wav")) return std::make_unique<WAVToWAV>(config, inStream);
  if (type.equalsIgnoreCase("mp3")) return std::make_unique<MP3ToWAV>(config, inStream);
  if (type.equalsIgnoreCase("ogg")) return std::make_unique<OggToWAV>(config, inStream);
  return nullptr;
}

}  // namespace diduvuvir

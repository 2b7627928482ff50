// Converts one audio file into a CD-audio track the way an upload does: the file is the
// input stream, announced in pieces, every chunk written to the output descriptor,
// then the header. The converter is chosen by the file's suffix (mp3, ogg, wav). Used
// by audio_bench.sh to time the MP3 converter against mpg123 alone.
//
//   audio_convert INPUT [OUTPUT [PIECE_BYTES]]    (OUTPUT defaults to /dev/null)

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "audio/audio_to_wav.h"
#include "base/exception.h"
#include "config/config.h"

int main(int argc, char** argv) {
  using namespace diduvuvir;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s INPUT [OUTPUT [PIECE_BYTES]]\n", argv[0]);
    return 2;
  }
  const char* outPath = argc > 2 ? argv[2] : "/dev/null";
  const long long piece = argc > 3 ? std::atoll(argv[3]) : 1LL << 20;
  std::signal(SIGPIPE, SIG_IGN);  // as the daemon does
  try {
    Config config;
    config.createItems();
    std::FILE* in = std::fopen(argv[1], "rb");
    if (in == nullptr) throw Exception(String("Cannot open ") + argv[1]);
    struct stat st;
    ::fstat(fileno(in), &st);
    std::FILE* out = std::fopen(outPath, "w+b");
    if (out == nullptr) throw Exception(String("Cannot open ") + outPath);
    const int fd = fileno(out);

    const char* dot = std::strrchr(argv[1], '.');
    std::unique_ptr<AudioToWAV> made = newAudioToWAV(config, dot != nullptr ? dot + 1 : "", in);
    if (!made) throw Exception("the suffix names no audio type");
    AudioToWAV& converter = *made;
    const auto drain = [&] {
      const char* chunk = nullptr;
      int length;
      while ((length = converter.read(&chunk)) > 0)
        if (::write(fd, chunk, static_cast<std::size_t>(length)) != length)
          throw Exception("write failed");
    };
    for (long long left = st.st_size; left > 0; left -= piece) {
      converter.setInput(in);
      converter.addInput(left < piece ? left : piece);
      drain();
    }
    converter.finishInput();
    drain();
    converter.writeHeader(out);
    std::fclose(out);
    std::fclose(in);
    std::fprintf(stderr, "%lld PCM bytes\n", converter.getTotal());
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s\n", e.message.c_str());
    return 1;
  }
  return 0;
}

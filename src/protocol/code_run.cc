#include "protocol/code_run.h"

#include <algorithm>
#include <charconv>

namespace diduvuvir {

std::span<const iovec> CodeRun::build(std::span<const JobChannel::CodeWithData> run,
                                      std::string_view prefix, std::size_t longest) {
  lines_.clear();
  ends_.clear();
  const std::string_view lead = prefix.substr(0, std::min(prefix.size(), longest));
  const std::size_t room = longest - lead.size();
  for (const JobChannel::CodeWithData& item : run) {
    const std::string_view text = item.text.view();
    // to_chars: a formatted print per sector showed in the stream's profile.
    char number[16];
    char* end = std::to_chars(number, number + sizeof number - 1, item.code).ptr;
    *end++ = ' ';
    lines_.append(number, end);
    lines_.append(lead);
    lines_.append(text.substr(0, std::min(text.size(), room)));
    lines_ += '\n';
    ends_.push_back(lines_.size());
  }
  // The line buffer may have moved while it grew: the pieces point into it only now.
  pieces_.clear();
  kinds_.clear();
  std::size_t start = 0;
  for (std::size_t i = 0; i < run.size(); ++i) {
    pieces_.push_back({lines_.data() + start, ends_[i] - start});
    kinds_.push_back(PieceKind::kLines);
    start = ends_[i];
    if (run[i].size > 0) {
      pieces_.push_back({const_cast<char*>(run[i].data), run[i].size});
      kinds_.push_back(PieceKind::kData);
    }
  }
  return pieces_;
}

}  // namespace diduvuvir

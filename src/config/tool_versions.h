// ToolVersions: what the external tools said they are.
#pragma once

#include "base/string_class.h"

namespace diduvuvir {

// The version texts of the external tools, as the tool checks of a reload found them
// (WriterDetection) and the status pages show them. A tool not checked (not installed,
// or its feature off) keeps its initial text.
struct ToolVersions {
  String cdrdao;
  String cdrecord = "cdrecord";
  String growisofs;
  String mkisofs = "mkisofs";
  String mpg123;
  String ogg123;
  String sox;
};

}  // namespace diduvuvir

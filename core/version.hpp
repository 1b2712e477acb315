// The program-wide version text and build identifier, shared by every
// program's version banner, the start-up log lines, the error dump and the
// client library.
#pragma once

namespace kel {

// "1.2.0".
extern const char* const version_text;

// Short source revision, build date, time and UTC offset:
// "54252f2 2015-02-06 16:54:26 +0000".
extern const char* const build_identifier;

}  // namespace kel

// morvish: copies the records of a SAP security audit log that are stamped at
// or after the time remembered from the previous run, one per output line,
// and remembers the stamp of the last record copied.
#pragma once

namespace qor::morvish {

constexpr int kExitOk = 0;
constexpr int kExitInput = 1;
constexpr int kExitOutput = 2;
constexpr int kExitRead = 3;
constexpr int kExitWrite = 4;
constexpr int kExitUsage = 99;

// Length of a stamp and where it stands in a record.
constexpr int kStampLength = 16;
constexpr int kStampOffset = 4;

// Record length for a SAP version: 180 for "" and "4.6", else 200.
int RecordLength(const char* version);

// The whole program: morvish outfile infile version props-file.
[[nodiscard]] int Run(int argc, char** argv);

}  // namespace qor::morvish

// Copies the new records of in to out and stores the newest stamp in props;
// returns the exit code.
int chop(const char* out, const char* in, const char* version, const char* props);

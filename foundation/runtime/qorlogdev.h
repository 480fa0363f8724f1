// The three log devices, each an open/write/close triple for QORLogOpen:
//
//   file    QORLogOpen(&log, name, 1, (void*)path, OpenLogFile, WriteToFile, CloseLogFile)
//           truncates path; argument 1 = 2 takes a QORLogFileArgs {path, mode}.
//   stream  QORLogOpen(&log, name, 0, stream, OpenStreamLog, WriteToStreamLog, CloseStreamLog)
//           writes to a stream the caller keeps open.
//   bin     QORLogOpen(&log, name, 0, &binArgs, OpenBinLog, WriteToBinLog, CloseBinLog)
//           with QORBinLogArgs {path, records per file}: after that many records
//           the file moves to one of ten bins path0..path9 and a new one starts.
#pragma once

#include <cstdio>
#include <ctime>

struct QORLogFileArgs {
    const char* path;
    const char* mode;  // fopen mode
};

struct QORBinLogArgs {
    const char* path;
    int maxRecords;  // records per file
};

int OpenLogFile(long arg1, void* arg2, void** state);
int WriteToFile(time_t when, int product, int module, const char* file, const char* version,
                int line, int audience, unsigned severity, long event, const char* text,
                void* state);
void CloseLogFile(long arg1, void* arg2, void* state);

int OpenStreamLog(long arg1, void* arg2, void** state);
int WriteToStreamLog(time_t when, int product, int module, const char* file, const char* version,
                     int line, int audience, unsigned severity, long event, const char* text,
                     void* state);
void CloseStreamLog(long arg1, void* arg2, void* state);

int OpenBinLog(long arg1, void* arg2, void** state);
int WriteToBinLog(time_t when, int product, int module, const char* file, const char* version,
                  int line, int audience, unsigned severity, long event, const char* text,
                  void* state);
void CloseBinLog(long arg1, void* arg2, void* state);

// Record count of the current file and the next bin index of a bin device.
int _BinDeviceGetMsgcnt(void* state);
int _BinDeviceGetBinindex(void* state);

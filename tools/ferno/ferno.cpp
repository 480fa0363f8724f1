/*
 * Drives one run of the command-line tool, from parsed options to a written group file. Options
 * choose which sections the root will produce, an optional previous file is read into that root,
 * getUserData adds the accounts and groups from the source, and BuilderCreateResult writes the
 * outcome. Session holds what the steps acquire, so a step that fails can return its exit status
 * without cleaning up by hand.
 */
#include "tools/ferno/ferno.h"

#include <string>

#include "foundation/runtime/qordyntrace.h"
#include "foundation/runtime/qorfile.h"
#include "foundation/runtime/qorlog.h"
#include "foundation/runtime/qorlogdev.h"
#include "foundation/runtime/qormsg.h"
#include "foundation/runtime/qortrace.h"
#include "foundation/runtime/qorversion.h"
#include "tools/common/cmdparse.h"
#include "tools/ferno/builder.h"

namespace qor::ferno {
namespace {

// These ids tie the rows of kOptions to the CmdLineParserTestOption calls in Run, so each must
// stay unique.
enum : int {
    kOptHelp = 0,
    kOptNoEvpliGroup = 1,
    kOptNoOvintauser = 2,
    kOptNoSourceGroup = 3,
    kOptOut = 4,
    kOptIn = 5,
};

// A row holds the id, the number of spellings, the spellings, the usage text, the number of values
// and their kinds. Both counts must agree with the lists beside them: "out" has one spelling and
// takes one file.
const CmdLineOption kOptions[] = {
    {kOptHelp, 2, {"help", "?"}, "display usage of commands", 0, {}},
    {kOptNoEvpliGroup,
     2,
     {"NoEvpliGroup", "noevpligroup"},
     "Do not create Event platform groups",
     0,
     {}},
    {kOptNoOvintauser, 2, {"NoOvintauser", "noovintauser"}, "Do not create Ovintauser info", 0, {}},
    {kOptNoSourceGroup,
     2,
     {"NoSourceGroup", "nosourcegroup"},
     "Do not create source groups",
     0,
     {}},
    {kOptOut, 1, {"out"}, "output file", 1, {CLP_FILE}},
    {kOptIn, 1, {"in"}, "input file", 1, {CLP_FILE}},
    {CLP_FREE_ID, 0, {}, "convert machine and user information to grouping information", 0, {}},
};

void putLine(const char* text, FILE* out) {
    std::fputs(text, out);
    std::fputc('\n', out);
}

// Everything a run sets up, taken down in reverse order on every way out.
struct Session {
    QORLog* log = nullptr;
    QorTimer* tracing = nullptr;
    bool platform = false;
    CmdLineParser* parser = nullptr;
    BuilderRoot* root = nullptr;

    // A null pointer or a false flag means the run returned before that step, so only what was
    // acquired is released. The last two calls have no such test and run even when no catalogue
    // was opened.
    ~Session() {
        if (platform) platformDependentTermination();
        if (root != nullptr) BuilderRootNodeDelete(root);
        if (parser != nullptr) CmdLineParserDelete(parser);
        if (tracing != nullptr) StopDynamicalTracing(tracing);
        if (log != nullptr) QORLogClose(log, 0, nullptr);
        QORLogExit();
        QORMsgFileClose();
    }
};

}  // namespace

int Run(int argc, char** argv, AccountSource& source, FILE* out, FILE* err) {
    Session s;
    // The agent's catalogue, when there is one; nothing here needs its texts.
    if (const char* catalogue = QORMsgFileFind(argc, argv, "DovServer")) {
        QORMsgFileOpen(catalogue, QOR_PRODUCT, 1);
    }
    QORLogInit();
    SetApplicationTracingName("ferno");
    // The log says only that it opened and closed: there while tracing,
    // not noise on every run.
    if (GetRequestedTracingState() != 0 &&
        QORLogOpen(&s.log, "default log: stderr", 0, err, OpenStreamLog, WriteToStreamLog,
                   CloseStreamLog) != 0) {
        // Keeps the destructor from closing a log that never opened.
        s.log = nullptr;
        std::fputs("ERROR: Can not open log; exiting\n", err);
        return kExitNoLog;
    }
    s.tracing = StartDynamicalTracing();
    platformDependentInitiation();
    // Set only after the initiation call, so that the termination call is made only as its
    // counterpart.
    s.platform = true;

    s.parser = CmdLineParserCreate(kOptions, static_cast<int>(std::size(kOptions)));
    if (s.parser == nullptr) return kExitNoData;
    if (CmdLineParserParse(s.parser, argc, argv) != 0) {
        char text[1024];
        // Parse errors and usage go to out, not err; the tests compare them there.
        putLine(CmdLineParserShowError(s.parser, argv, text, sizeof text), out);
        putLine(CmdLineParserPrintUsage(s.parser), out);
        return kExitUsage;
    }
    // Asking for help ends with the same status as a parse error and does no work, even if other
    // valid options are present.
    if (CmdLineParserTestOption(s.parser, kOptHelp)) {
        putLine(CmdLineParserPrintUsage(s.parser), out);
        return kExitUsage;
    }
    int platformGroups = 1, persons = 1, sourceGroups = 1;
    if (CmdLineParserTestOption(s.parser, kOptNoEvpliGroup)) {
        platformGroups = 0;
        QORTrace("Ferno: MO_SYSPIGRP is set to 0");
    }
    if (CmdLineParserTestOption(s.parser, kOptNoOvintauser)) {
        persons = 0;
        QORTrace("Ferno: MO_USERGRP is set to 0");
    }
    if (CmdLineParserTestOption(s.parser, kOptNoSourceGroup)) {
        sourceGroups = 0;
        QORTrace("Ferno: MO_USERGRP is set to 0");
    }
    // A relative name, so without -out the result lands in the current directory.
    std::string output = "group.cfg";
    if (CmdLineParserTestOption(s.parser, kOptOut)) {
        output = CmdLineParserGetCharPtrValue(s.parser, kOptOut, 0);
        QORTrace("Ferno: MO_OUTPUTDIR is set to %s", output.c_str());
    }

    s.root = BuilderCreateRoot(persons, platformGroups, sourceGroups);
    if (s.root == nullptr) return kExitNoData;
    if (CmdLineParserTestOption(s.parser, kOptIn)) {
        const char* dump = CmdLineParserGetCharPtrValue(s.parser, kOptIn, 0);
        // Only a regular file: a folder or a FIFO named as the dump is
        // refused with the message, never read as an empty dump or waited on.
        if (!qor::OpenForReading(dump)) {
            QORTrace("Ferno: Dump %s is not found, or access is prohibited", dump);
            std::fprintf(err, "Ferno: Dump %s is not found, or access is prohibited\n", dump);
            return kExitUsage;
        }
        // The reader's own non-zero code becomes the exit status; it is not mapped to one of the
        // kExit constants.
        int rc = BuilderReadDump(s.root, dump);
        if (rc != 0) {
            QORTrace("Ferno: The dump (%s) could not be read properly", dump);
            std::fprintf(err, "Ferno: The dump (%s) could not be read properly\n", dump);
            return rc;
        }
    }

    if (getUserData(s.root, source, out) != 0) {
        std::fputs("-Error occurred, so could not write any results...\n", err);
        return kExitNoData;
    }
    std::fputs("-Writing results...", out);
    // Without the flush a buffered out would show the progress text only after the writing had
    // ended.
    std::fflush(out);
    int rc = BuilderCreateResult(s.root, output.c_str());
    if (rc == 0) {
        std::fputs("Done\n\n", out);
        return kExitOk;
    }
    // The builder's codes are not exit statuses: its 3 means the file could not be opened and
    // becomes kExitCannotCreate (2), while any other failure becomes kExitWriteFailed (3).
    if (rc == 3) {
        std::fprintf(out, "Failed\n-Could not open %s\n", output.c_str());
        return kExitCannotCreate;
    }
    std::fputs("Failed\n\n", out);
    return kExitWriteFailed;
}

}  // namespace qor::ferno

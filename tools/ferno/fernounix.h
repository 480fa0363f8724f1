// Ferno's view of the host: accounts, groups and the host name come through an
// AccountSource, the host's databases by default; tests and benchmarks read
// passwd- and group-format files instead.
#pragma once

#include <cstdio>
#include <functional>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <string>
#include <unordered_map>

#include "tools/ferno/builder.h"

struct CmdLineOption;

namespace qor::ferno {

class AccountSource {
  public:
    virtual ~AccountSource() = default;
    // Calls fn for every account, in the database's order.
    virtual void Accounts(const std::function<void(const passwd&)>& fn) = 0;
    // Calls fn for every group, in the database's order.
    virtual void Groups(const std::function<void(const group&)>& fn) = 0;
    // The name of the group with that id; false when there is none.
    virtual bool GroupName(gid_t gid, std::string* name) = 0;
    virtual std::string HostName() = 0;
};

// The host's databases (setpwent/getpwent, setgrent/getgrent, getgrgid,
// gethostname). Accounts held in a directory service appear only where the
// name service enumerates them.
class HostAccountSource : public AccountSource {
  public:
    void Accounts(const std::function<void(const passwd&)>& fn) override;
    void Groups(const std::function<void(const group&)>& fn) override;
    bool GroupName(gid_t gid, std::string* name) override;
    std::string HostName() override;
};

// passwd- and group-format files (fgetpwent/fgetgrent) and a fixed host name.
class FileAccountSource : public AccountSource {
  public:
    FileAccountSource(std::string passwdPath, std::string groupPath, std::string hostName);
    void Accounts(const std::function<void(const passwd&)>& fn) override;
    void Groups(const std::function<void(const group&)>& fn) override;
    bool GroupName(gid_t gid, std::string* name) override;
    std::string HostName() override { return host_; }

  private:
    std::string passwd_, group_, host_;
    bool indexed_ = false;
    std::unordered_map<gid_t, std::string> names_;
};

}  // namespace qor::ferno

// The full name of an account from its comment field (null counts as empty):
// cut three times at the last ";" when it holds at least three, else at the
// last "," when it holds at least three, else without trailing commas; then
// every "&" becomes the logon name. A guarded-heap text (QOR_FREE).
char* extractName(const char* comment, const char* logonName);

// Fills the tree from the source; 0, or 1 when memory runs out. Accounts
// whose primary group is unknown and members without an account are
// reported on out.
int getUserData(BuilderRoot* root, qor::ferno::AccountSource& source, FILE* out);

// Platform hooks; nothing to do on this platform.
void platformDependentInitiation();
void platformDependentTermination();
int getPlatformOptions(CmdLineOption** rows);
int makeOutputFile(const char* path);

// Scripts a person has trusted to run without the run-scripts question: the
// SHA-256 digests of their texts, one a line, in a file of the user's own.
// Only the person's menu commands write it; no buzz function reaches it.
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace Tamsic {

// The lowercase hexadecimal SHA-256 of `bytes`; empty if the system has none.
std::string Sha256Hex(const std::string& bytes);

class TrustFile {
public:
    // Where a message for the person goes: the machine's console.
    using Say = std::function<void(const std::string&)>;

    explicit TrustFile(std::string path) : path_(std::move(path)) {}

    // [UI thread] Whether the script with this text is trusted. A damaged or
    // unreadable file trusts nothing and is said once, until it changes.
    bool Trusts(const std::string& scriptText, const Say& say);
    // [UI thread] Records or forgets the script's digest and says what was
    // done. A damaged file is replaced, and that is said too.
    void Trust(const std::string& scriptText, const Say& say);
    void Forget(const std::string& scriptText, const Say& say);

    std::string Path();
    // Another file from now on (tests point it at a folder of their own).
    void UseFile(std::string path);

private:
    struct Listing;
    Listing Read();
    void Change(const std::string& scriptText, bool trust, const Say& say);

    std::mutex mutex_;  // one reader or writer of the file at a time in this process
    std::string path_;
    bool damageSaid_ = false;
};

// The user's file, Vexor\trusted-scripts.txt in the application data folder.
// Its path is fixed at the first call, which the first machine makes before
// any script runs.
TrustFile& UserTrust();

}  // namespace Tamsic

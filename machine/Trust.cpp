/*
 * Keeps a list of script digests in a text file and answers whether a given script text is on it.
 * A text is hashed to lowercase hex, the file is read afresh for each question or change, and the
 * hash is looked up in what was read. A change rewrites the whole file from the digests read,
 * through a second file moved into place. One mutex covers the path, the damage flag and each read
 * or read-and-write; messages are collected under it and said after its release.
 */
#include "machine/Trust.h"

#include "machine/Files.h"

#include <windows.h>

#include <bcrypt.h>
#include <shlobj.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace Tamsic {

namespace {

// Both lines start with '#', so Read skips them. Each write starts from this text and adds digests
// alone, so other comments or blank lines in the file do not outlast a change.
const char kHeader[] =
    "# Vexor: scripts trusted to run without the run-scripts question, one SHA-256 of a script's text a line.\r\n"
    "# The menu commands \"Trust This Script\" and \"Forget Trust in This Script\" write this file.\r\n";
// About 15,000 digests; a larger file is not one of ours.
constexpr size_t kMaxTrustFile = 1 << 20;

bool IsDigest(const std::string& line) {
    return line.size() == 64 &&
           std::all_of(line.begin(), line.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Upper-case digits pass IsDigest, while Sha256Hex gives lower case and the lists are searched by
// exact comparison.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The digest as the console shows it: enough to tell scripts apart.
std::string Short(const std::string& digest) { return digest.substr(0, 12) + "..."; }

// The new list beside the file, then moved over it: a reader sees the old
// file or the new one, never half of one.
bool WriteListing(const std::string& path, const std::vector<std::string>& digests) {
    const size_t cut = path.rfind('\\');
    // Makes the last folder only; its parent must exist. A failure is not checked here, since a
    // folder that is really absent makes the write below fail.
    if (cut != std::string::npos) CreateDirectoryA(path.substr(0, cut).c_str(), nullptr);  // fails when it exists
    std::string text = kHeader;
    for (const std::string& digest : digests) text += digest + "\r\n";
    // The process id keeps two processes from writing the same temporary file.
    const std::string fresh = path + "." + std::to_string(GetCurrentProcessId()) + ".new";
    if (WriteFileBytes(fresh, text) &&
        MoveFileExA(fresh.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    // Reached when the write or the move failed: the half-made file goes, and the list at the path
    // stays as it was.
    DeleteFileA(fresh.c_str());
    return false;
}

std::string UserTrustPath() {
    char folder[MAX_PATH] = {};
    // An empty path stands for no folder: Trusts then answers false and Change reports that
    // nothing changed.
    if (SUCCEEDED(SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder)))
        return std::string(folder) + "\\Vexor\\trusted-scripts.txt";
    return "";
}

}  // namespace

std::string Sha256Hex(const std::string& bytes) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    // A negative NTSTATUS is a failure; callers take the empty result as no digest.
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return "";
    unsigned char digest[32];
    const NTSTATUS hashed = BCryptHash(algorithm, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                       static_cast<ULONG>(bytes.size()), digest, sizeof digest);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    if (hashed < 0) return "";
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : digest) {
        // High half first: byte 0xA7 gives "a7", so 32 bytes make 64 digits.
        hex += kHex[byte >> 4];
        hex += kHex[byte & 15];
    }
    return hex;
}

// What the file lists; `damage` says why it trusts nothing (empty when it is
// intact or missing).
struct TrustFile::Listing {
    std::vector<std::string> digests;
    // Whenever this is set, digests is empty.
    std::string damage;
};

TrustFile::Listing TrustFile::Read() {
    Listing listing;
    const DWORD attributes = GetFileAttributesA(path_.c_str());
    // A missing file is an empty list, not damage. Other failures go on to the read, which
    // decides.
    if (attributes == INVALID_FILE_ATTRIBUTES &&
        (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND))
        return listing;
    std::string bytes;
    if (!ReadFileBytes(path_, bytes, kMaxTrustFile)) {
        listing.damage = "it cannot be read, or is larger than 1 MiB";
        return listing;
    }
    int number = 0;
    for (size_t at = 0; at <= bytes.size();) {
        // Without a further newline, find gives npos and min cuts it to the size; at then becomes
        // size + 1 and ends the loop. After a final newline, one last empty line is read and
        // skipped.
        const size_t end = std::min(bytes.find('\n', at), bytes.size());
        std::string line = bytes.substr(at, end - at);
        at = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (!IsDigest(line)) {
            // One bad line voids the digests before it too.
            listing.digests.clear();
            listing.damage = "line " + std::to_string(number) + " is not a SHA-256 digest";
            return listing;
        }
        listing.digests.push_back(Lower(line));
    }
    return listing;
}

bool TrustFile::Trusts(const std::string& scriptText, const Say& say) {
    const std::string digest = Sha256Hex(scriptText);
    std::string message;
    bool trusted = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (path_.empty()) return false;
        const Listing listing = Read();
        if (listing.damage.empty()) {
            // An intact or missing file arms the notice again, so later damage is said anew.
            damageSaid_ = false;
        } else if (!damageSaid_) {
            damageSaid_ = true;
            message = "Vexor: the trust file " + path_ + " is damaged (" + listing.damage +
                      "): it trusts no script until a script is trusted or forgotten, which replaces it.\n";
        }
        trusted = !digest.empty() &&
                  std::find(listing.digests.begin(), listing.digests.end(), digest) != listing.digests.end();
    }
    // Said with the mutex free: it is not recursive, and a callback that came back to this object
    // would lock it twice.
    if (!message.empty()) say(message);
    return trusted;
}

void TrustFile::Trust(const std::string& scriptText, const Say& say) { Change(scriptText, true, say); }
void TrustFile::Forget(const std::string& scriptText, const Say& say) { Change(scriptText, false, say); }

// Reading, altering and writing stay under one lock, so two changes in this process cannot lose
// each other's digest.
void TrustFile::Change(const std::string& scriptText, bool trust, const Say& say) {
    const std::string digest = Sha256Hex(scriptText);
    std::vector<std::string> messages;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Listing listing = Read();
        const auto found = std::find(listing.digests.begin(), listing.digests.end(), digest);
        const bool listed = found != listing.digests.end();
        if (digest.empty() || path_.empty()) {
            messages.push_back("Vexor: " +
                               std::string(digest.empty() ? "no SHA-256 can be computed here"
                                                          : "there is no application data folder") +
                               "; nothing changed.\n");
        } else if (listed == trust && listing.damage.empty()) {
            // An intact list that already is as asked is not written. A damaged one goes on to the
            // write even so.
            messages.push_back(std::string(trust ? "Vexor: this script is trusted already (SHA-256 "
                                                 : "Vexor: this script was not trusted (SHA-256 ") +
                               Short(digest) + ").\n");
        } else {
            // After damage the list starts empty: trusting writes this one digest, forgetting
            // writes the header alone.
            if (trust && !listed) listing.digests.push_back(digest);
            if (!trust && listed) listing.digests.erase(found);
            if (!WriteListing(path_, listing.digests)) {
                messages.push_back("Vexor: the trust file " + path_ + " could not be written; nothing changed.\n");
            } else {
                damageSaid_ = false;
                if (!listing.damage.empty())
                    messages.push_back("Vexor: replaced the damaged trust file " + path_ + ".\n");
                if (trust)
                    messages.push_back("Vexor: trusted this script (SHA-256 " + Short(digest) +
                                       "): it loads without the run-scripts question until its text changes.\n");
                else if (listed)
                    messages.push_back("Vexor: forgot the trust in this script (SHA-256 " + Short(digest) +
                                       "): it is asked about again.\n");
                else
                    messages.push_back("Vexor: this script was not trusted (SHA-256 " + Short(digest) + ").\n");
            }
        }
    }
    for (const std::string& message : messages) say(message);
}

std::string TrustFile::Path() {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
}

void TrustFile::UseFile(std::string path) {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = std::move(path);
    // What was said about the old file does not silence a notice about the new one.
    damageSaid_ = false;
}

TrustFile& UserTrust() {
    // Built once, on the first call; later calls return the same object, and so share its mutex
    // and damage flag.
    static TrustFile file(UserTrustPath());
    return file;
}

}  // namespace Tamsic

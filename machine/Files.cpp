#include "machine/Files.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

namespace Tamsic {

namespace {

// Closes a Win32 file handle on every path.
class FileHandle {
public:
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    ~FileHandle() {
        if (valid()) CloseHandle(handle_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    operator HANDLE() const { return handle_; }

private:
    HANDLE handle_;
};

// UTF-16 text. Not a std::basic_string: Winelib's WCHAR is a 2-byte wchar_t,
// and the C++ library's wide string functions take wchar_t for 4 bytes.
using WideText = std::vector<WCHAR>;

WideText Wide(const std::string& text) {
    WideText wide(MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0));
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        static_cast<int>(wide.size()));
    return wide;
}

std::string Narrow(const WideText& wide) {
    std::string text(
        WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), text.data(),
                        static_cast<int>(text.size()), nullptr, nullptr);
    return text;
}

// Control characters and  < > : " / \ | ? *
bool IsForbidden(WCHAR c) {
    return c < ' ' ||
           (c < 0x80 && std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos);
}

// CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9 name devices, with
// spaces after them too.
bool IsDeviceName(std::string base) {
    base.erase(base.find_last_not_of(' ') + 1);
    for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) && base[3] >= '1' &&
           base[3] <= '9';
}

// The longest file name: 255 UTF-16 units.
constexpr size_t kMaxFileName = 255;

}  // namespace

std::string FileNameFor(const std::string& stem, const std::string& extension) {
    // Worked on in UTF-16: in a double-byte code page a trail byte may look
    // like '\\' or '|'.
    WideText name = Wide(stem);
    for (WCHAR& c : name)
        if (IsForbidden(c)) c = '_';
    const auto dot = std::find(name.begin(), name.end(), WCHAR('.'));
    std::string ascii;
    for (auto c = name.begin(); c != dot; ++c) ascii += *c < 0x80 ? static_cast<char>(*c) : '\x80';
    if (IsDeviceName(ascii)) name.insert(dot, '_');
    const WideText suffix = Wide("." + extension);
    const size_t room = kMaxFileName - std::min(kMaxFileName, suffix.size());
    for (size_t size = std::min(name.size(), room);; --size) {
        // Never between the two halves of a surrogate pair.
        if (size > 0 && IS_HIGH_SURROGATE(name[size - 1])) continue;
        WideText whole(name.data(), name.data() + size);
        whole.insert(whole.end(), suffix.begin(), suffix.end());
        std::string bytes = Narrow(whole);
        if (bytes.size() < MAX_PATH || size == 0) return bytes;
    }
}

bool ReadFileBytes(const std::string& path, std::string& bytes, size_t limit) {
    // Shared for deleting too: an editor may rename a new file over this one meanwhile.
    FileHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return false;
    const DWORD size = GetFileSize(file, nullptr);
    if (size == INVALID_FILE_SIZE || size > limit) return false;
    bytes.resize(size);
    DWORD read = 0;
    if (size > 0 && !ReadFile(file, bytes.data(), size, &read, nullptr)) return false;
    bytes.resize(read);
    return true;
}

bool WriteFileBytes(const std::string& path, const std::string& bytes) {
    FileHandle file(
        CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return false;
    DWORD written = 0;
    return bytes.empty() || (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                             written == bytes.size());
}

std::string FromTextMode(const std::string& bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i)
        if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) text += bytes[i];
    return text;
}

std::string ToTextMode(const std::string& text) {
    std::string bytes;
    bytes.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') bytes += '\r';
        bytes += c;
    }
    return bytes;
}

}  // namespace Tamsic

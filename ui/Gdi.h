// RAII for GDI objects.
#pragma once

#include <windows.h>

#include <memory>
#include <type_traits>

namespace Tamsic {

struct GdiObjectDeleter {
    void operator()(void* object) const { DeleteObject(static_cast<HGDIOBJ>(object)); }
};

// An owned font, brush, pen...: deleted with its holder.
template <class Handle>
using GdiObject = std::unique_ptr<std::remove_pointer_t<Handle>, GdiObjectDeleter>;

}  // namespace Tamsic

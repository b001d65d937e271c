// Device contexts and bitmaps on the system's own gdi32. GDI handles carry 32
// significant bits on 64-bit Windows (the rest is the sign), so they travel
// as the program's 32-bit handles unchanged. Beside the system's objects a
// table of the ones made here keeps this layer's rules the same on every
// platform: only our own live handles are accepted, a bitmap is selected into
// one context at a time and cannot be deleted while selected, rows are
// top-down whatever the sign of biHeight.
#include "platform/gdi.h"

#include <windows.h>

#include <mutex>
#include <unordered_map>

namespace quorvel {
namespace {

// What a tracked handle is; Registry::Find refuses a handle that is tracked as a different kind.
enum class Kind { ScreenDC, MemoryDC, Bitmap };

struct Object {
  Kind kind{};
  // Set only for bitmaps: the section's memory, as it is returned to the caller of
  // CreateDIBSection.
  uint8_t* bits = nullptr;  // bitmaps
  int32_t width = 0, height = 0, stride = 0;
  // Bitmaps: the memory context holding them, or 0 when none does; while nonzero, DeleteObject
  // refuses the bitmap and SelectObject refuses other contexts.
  uint32_t selectedInto = 0;
  uint32_t selected = 0;  // contexts: the bitmap they hold (their stock bitmap at first)
};

template <class H>
H Native(uint32_t handle) {
  // A handle's low 32 bits are sign-extended back to the system's full width.
  return reinterpret_cast<H>(static_cast<intptr_t>(static_cast<int32_t>(handle)));
}

// Keeps only the low 32 bits of a system handle.
uint32_t Ours(const void* handle) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)); }

// A single table for the process; each function below takes its mutex before reading or changing
// it.
struct Registry {
  static Registry& Get() {
    static Registry registry;
    return registry;
  }
  std::mutex mutex;
  std::unordered_map<uint32_t, Object> objects;
  // The stock bitmap seen in the first memory context; SelectObject accepts it so a caller can put
  // it back.
  uint32_t stockBitmap = 0;
  // One-shot failures set by gdi_testing and cleared by the call they fail.
  bool failCreateCompatibleDC = false;
  bool failCreateDIBSection = false;

  // An unknown handle and a handle of another kind both give nullptr, so a bitmap passed as a
  // context is refused.
  Object* Find(uint32_t handle, Kind kind) {
    auto it = objects.find(handle);
    return it == objects.end() || it->second.kind != kind ? nullptr : &it->second;
  }
};

}  // namespace

HDC GetDC(HWND hwnd) {
  // Only the screen's context is given; any window handle gives 0.
  if (hwnd != 0) return 0;
  ::HDC dc = ::GetDC(nullptr);
  if (dc == nullptr) return 0;
  auto& r = Registry::Get();
  std::lock_guard lock(r.mutex);
  r.objects[Ours(dc)] = Object{Kind::ScreenDC};
  return Ours(dc);
}

int32_t ReleaseDC(HWND hwnd, HDC hdc) {
  auto& r = Registry::Get();
  std::lock_guard lock(r.mutex);
  // Only screen contexts from GetDC, with a zero window, are released; the entry goes before the
  // system releases it.
  if (hwnd != 0 || r.Find(hdc, Kind::ScreenDC) == nullptr) return 0;
  r.objects.erase(hdc);
  return ::ReleaseDC(nullptr, Native<::HDC>(hdc));
}

HDC CreateCompatibleDC(HDC model) {
  auto& r = Registry::Get();
  std::lock_guard lock(r.mutex);
  if (r.failCreateCompatibleDC) {
    r.failCreateCompatibleDC = false;
    return 0;
  }
  // A model must be 0 or one of our live contexts.
  if (model != 0 && r.Find(model, Kind::ScreenDC) == nullptr && r.Find(model, Kind::MemoryDC) == nullptr) return 0;
  ::HDC dc = ::CreateCompatibleDC(model == 0 ? nullptr : Native<::HDC>(model));
  if (dc == nullptr) return 0;
  Object object{Kind::MemoryDC};
  // A new memory context holds the system's 1 x 1 stock bitmap.
  object.selected = Ours(GetCurrentObject(dc, OBJ_BITMAP));
  // Recorded once; later contexts are expected to start with the same stock bitmap.
  if (r.stockBitmap == 0) r.stockBitmap = object.selected;
  r.objects[Ours(dc)] = object;
  return Ours(dc);
}

HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFOHEADER* header, uint32_t usage, void** bits, HANDLE section,
                         uint32_t offset) {
  // Cleared first, so every failure leaves *bits null.
  if (bits != nullptr) *bits = nullptr;
  auto& r = Registry::Get();
  std::lock_guard lock(r.mutex);
  if (r.failCreateDIBSection) {
    r.failCreateDIBSection = false;
    return 0;
  }
  // Only DIB_RGB_COLORS with no file section and no offset is accepted.
  if (header == nullptr || bits == nullptr || usage != DIB_RGB_COLORS || section != 0 || offset != 0) return 0;
  if (hdc != 0 && r.Find(hdc, Kind::MemoryDC) == nullptr && r.Find(hdc, Kind::ScreenDC) == nullptr) return 0;
  int64_t width = 0, height = 0;
  if (!DibHeaderSize(*header, width, height)) return 0;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = static_cast<LONG>(width);
  // Whatever the header asks, the bitmap is 24-bit with rows top-down: a negative height has the
  // system place row 0 first.
  info.bmiHeader.biHeight = -static_cast<LONG>(height);  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  void* memory = nullptr;
  // The system zero-fills a new section's memory.
  ::HBITMAP bitmap = ::CreateDIBSection(hdc == 0 ? nullptr : Native<::HDC>(hdc), &info, DIB_RGB_COLORS, &memory,
                                        nullptr, 0);
  // A bitmap that came without memory is deleted and counts as a failure.
  if (bitmap == nullptr || memory == nullptr) {
    if (bitmap != nullptr) ::DeleteObject(bitmap);
    return 0;
  }
  Object object{Kind::Bitmap};
  object.bits = static_cast<uint8_t*>(memory);
  object.width = static_cast<int32_t>(width);
  object.height = static_cast<int32_t>(height);
  object.stride = static_cast<int32_t>(DibStride(width));
  r.objects[Ours(bitmap)] = object;
  *bits = memory;
  return Ours(bitmap);
}

// Only our bitmaps, or the stock bitmap, can go into memory contexts. If context 1 holds the stock
// bitmap and bitmap B is selected into it, the stock bitmap is returned and B is marked as held by
// context 1; selecting B into context 2 then gives 0 until context 1 lets it go.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object) {
  auto& r = Registry::Get();
  std::lock_guard lock(r.mutex);
  Object* dc = r.Find(hdc, Kind::MemoryDC);
  const bool stock = object != 0 && object == r.stockBitmap;
  Object* bitmap = stock ? nullptr : r.Find(object, Kind::Bitmap);
  if (dc == nullptr || (bitmap == nullptr && !stock)) return 0;
  if (bitmap != nullptr && bitmap->selectedInto != 0 && bitmap->selectedInto != hdc) return 0;
  if (::SelectObject(Native<::HDC>(hdc), Native<::HGDIOBJ>(object)) == nullptr) return 0;
  const uint32_t previous = dc->selected;
  // The stock bitmap is not a tracked Bitmap and needs no release.
  if (Object* old = r.Find(previous, Kind::Bitmap)) old->selectedInto = 0;
  dc->selected = object;
  if (bitmap != nullptr) bitmap->selectedInto = hdc;
  return previous;
}

int32_t DeleteDC(HDC hdc) {
  auto& r = Registry::Get();
  std::lock_guard lock(r.mutex);
  Object* dc = r.Find(hdc, Kind::MemoryDC);
  if (dc == nullptr) return 0;
  // The bitmap the context held is freed for DeleteObject or for another context.
  if (Object* bitmap = r.Find(dc->selected, Kind::Bitmap)) bitmap->selectedInto = 0;
  r.objects.erase(hdc);
  return ::DeleteDC(Native<::HDC>(hdc)) ? 1 : 0;
}

int32_t DeleteObject(HGDIOBJ object) {
  auto& r = Registry::Get();
  std::lock_guard lock(r.mutex);
  Object* bitmap = r.Find(object, Kind::Bitmap);
  // Only our bitmaps that no context holds; contexts and the stock bitmap are refused.
  if (bitmap == nullptr || bitmap->selectedInto != 0) return 0;
  r.objects.erase(object);
  return ::DeleteObject(Native<::HGDIOBJ>(object)) ? 1 : 0;
}

bool IsMemoryDC(HDC hdc) {
  auto& r = Registry::Get();
  std::lock_guard lock(r.mutex);
  return r.Find(hdc, Kind::MemoryDC) != nullptr;
}

Surface GetDCSurface(HDC hdc) {
  auto& r = Registry::Get();
  std::lock_guard lock(r.mutex);
  Object* dc = r.Find(hdc, Kind::MemoryDC);
  // Empty for unknown handles and for contexts still holding the stock bitmap.
  if (dc == nullptr) return {};
  Object* bitmap = r.Find(dc->selected, Kind::Bitmap);
  if (bitmap == nullptr) return {};
  // The pointer stays valid only while the bitmap lives.
  GdiFlush();  // drawing the system has queued lands before the caller reads the bits
  return {bitmap->bits, bitmap->width, bitmap->height, bitmap->stride};
}

int32_t BitBlt(HDC dest, int32_t x, int32_t y, int32_t width, int32_t height, HDC src, int32_t srcX, int32_t srcY,
               uint32_t rop) {
  {
    auto& r = Registry::Get();
    std::lock_guard lock(r.mutex);
    // The lock covers only the check; both handles must be our memory contexts.
    if (r.Find(dest, Kind::MemoryDC) == nullptr || r.Find(src, Kind::MemoryDC) == nullptr) return 0;
  }
  if (rop != SRCCOPY) return 0;
  // An empty area succeeds and draws nothing.
  if (width <= 0 || height <= 0) return 1;
  const BOOL done = ::BitBlt(Native<::HDC>(dest), x, y, width, height, Native<::HDC>(src), srcX, srcY, SRCCOPY);
  // Flushed so the copied pixels are in the destination's bits before GetDCSurface readers look.
  GdiFlush();
  return done ? 1 : 0;
}

namespace gdi_testing {
// The number of contexts and bitmaps made here and not yet released.
size_t LiveObjects() {
  auto& r = Registry::Get();
  std::lock_guard lock(r.mutex);
  return r.objects.size();
}
void FailNextCreateCompatibleDC() {
  auto& r = Registry::Get();
  std::lock_guard lock(r.mutex);
  r.failCreateCompatibleDC = true;
}
void FailNextCreateDIBSection() {
  auto& r = Registry::Get();
  std::lock_guard lock(r.mutex);
  r.failCreateDIBSection = true;
}
}  // namespace gdi_testing

}  // namespace quorvel

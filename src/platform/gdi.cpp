#include "platform/gdi.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/zeroed_memory.h"

namespace quorvel {
namespace {

enum class Kind { ScreenDC, MemoryDC, Bitmap };

// Sizes of pixel memory kept for reuse once its bitmap is deleted: blocks
// the system maps for us (smaller ones come from the allocator, which keeps
// them itself), up to a 4096 x 4096 picture, so that what is kept stays small.
constexpr size_t kSpareFrom = size_t{2} << 20;
constexpr size_t kSpareUpTo = size_t{48} << 20;

struct FreeDeleter {
  size_t bytes = 0;
  void operator()(uint8_t* p) const { FreeZeroed(p, bytes); }
};

struct Object {
  Kind kind{};
  // Bitmaps.
  std::unique_ptr<uint8_t, FreeDeleter> memory;
  int32_t width = 0, height = 0, stride = 0;
  HDC selectedInto = 0;
  // Device contexts.
  HBITMAP selected = 0;
};

class Registry {
 public:
  static Registry& Get() {
    static Registry registry;
    return registry;
  }

  std::mutex mutex;
  std::unordered_map<uint32_t, Object> objects;
  uint32_t next = 0x100;
  HBITMAP stockBitmap = 0;
  bool failCreateCompatibleDC = false;
  bool failCreateDIBSection = false;
  // The pixel memory of the large bitmap deleted last, kept for a bitmap of
  // the same size made next: the window releases its image and makes one of
  // the same size for every run, and on first touch memory fresh from the
  // system costs a page fault a page, several times the cost of clearing
  // memory already mapped. A bitmap of another size releases it.
  std::unique_ptr<uint8_t, FreeDeleter> spare;

  uint32_t Add(Object&& object) {
    // Handles count upwards and are never handed out twice; 0 is skipped on wrap.
    do {
      next += 4;
    } while (next == 0 || objects.count(next) != 0);
    objects.emplace(next, std::move(object));
    return next;
  }

  Object* Find(uint32_t handle, Kind kind) {
    auto it = objects.find(handle);
    if (it == objects.end() || it->second.kind != kind) return nullptr;
    return &it->second;
  }

  HBITMAP Stock() {
    if (stockBitmap == 0) {
      Object stock;
      stock.kind = Kind::Bitmap;
      stock.width = stock.height = 1;
      stock.stride = 4;
      stock.memory = std::unique_ptr<uint8_t, FreeDeleter>(AllocateZeroed(4), FreeDeleter{4});
      stockBitmap = Add(std::move(stock));
    }
    return stockBitmap;
  }
};

}  // namespace

HDC GetDC(HWND hwnd) {
  if (hwnd != 0) return 0;
  auto& r = Registry::Get();
  std::lock_guard lock(r.mutex);
  Object dc;
  dc.kind = Kind::ScreenDC;
  return r.Add(std::move(dc));
}

int32_t ReleaseDC(HWND hwnd, HDC hdc) {
  auto& r = Registry::Get();
  std::lock_guard lock(r.mutex);
  if (hwnd != 0 || r.Find(hdc, Kind::ScreenDC) == nullptr) return 0;
  r.objects.erase(hdc);
  return 1;
}

HDC CreateCompatibleDC(HDC model) {
  auto& r = Registry::Get();
  std::lock_guard lock(r.mutex);
  if (r.failCreateCompatibleDC) {
    r.failCreateCompatibleDC = false;
    return 0;
  }
  if (model != 0 && r.Find(model, Kind::ScreenDC) == nullptr && r.Find(model, Kind::MemoryDC) == nullptr) {
    return 0;
  }
  Object dc;
  dc.kind = Kind::MemoryDC;
  dc.selected = r.Stock();
  return r.Add(std::move(dc));
}

HBITMAP CreateDIBSection(HDC hdc, const BITMAPINFOHEADER* header, uint32_t usage, void** bits,
                         HANDLE section, uint32_t offset) {
  if (bits != nullptr) *bits = nullptr;
  auto& r = Registry::Get();
  std::lock_guard lock(r.mutex);
  if (r.failCreateDIBSection) {
    r.failCreateDIBSection = false;
    return 0;
  }
  if (header == nullptr || bits == nullptr || usage != DIB_RGB_COLORS || section != 0 || offset != 0) return 0;
  if (hdc != 0 && r.Find(hdc, Kind::MemoryDC) == nullptr && r.Find(hdc, Kind::ScreenDC) == nullptr) return 0;
  int64_t width = 0, height = 0;
  if (!DibHeaderSize(*header, width, height)) return 0;
  const int64_t stride = DibStride(width);
  // Zero-filled memory: the spare block cleared, or fresh from the system.
  const auto bytes = static_cast<size_t>(stride * height);
  uint8_t* memory = nullptr;
  if (r.spare && r.spare.get_deleter().bytes == bytes) {
    memory = r.spare.release();
    std::memset(memory, 0, bytes);
  } else {
    r.spare.reset();
    memory = AllocateZeroed(bytes);
  }
  if (memory == nullptr) return 0;
  Object bitmap;
  bitmap.kind = Kind::Bitmap;
  bitmap.memory = std::unique_ptr<uint8_t, FreeDeleter>(memory, FreeDeleter{bytes});
  bitmap.width = static_cast<int32_t>(width);
  bitmap.height = static_cast<int32_t>(height);
  bitmap.stride = static_cast<int32_t>(stride);
  *bits = memory;
  return r.Add(std::move(bitmap));
}

HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object) {
  auto& r = Registry::Get();
  std::lock_guard lock(r.mutex);
  Object* dc = r.Find(hdc, Kind::MemoryDC);
  Object* bitmap = r.Find(object, Kind::Bitmap);
  if (dc == nullptr || bitmap == nullptr) return 0;
  const bool stock = object == r.stockBitmap;
  if (!stock && bitmap->selectedInto != 0 && bitmap->selectedInto != hdc) return 0;
  const HBITMAP previous = dc->selected;
  if (Object* old = r.Find(previous, Kind::Bitmap); old != nullptr && previous != r.stockBitmap) {
    old->selectedInto = 0;
  }
  dc->selected = object;
  if (!stock) bitmap->selectedInto = hdc;
  return previous;
}

int32_t DeleteDC(HDC hdc) {
  auto& r = Registry::Get();
  std::lock_guard lock(r.mutex);
  Object* dc = r.Find(hdc, Kind::MemoryDC);
  if (dc == nullptr) return 0;
  if (Object* bitmap = r.Find(dc->selected, Kind::Bitmap); bitmap != nullptr && dc->selected != r.stockBitmap) {
    bitmap->selectedInto = 0;
  }
  r.objects.erase(hdc);
  return 1;
}

int32_t DeleteObject(HGDIOBJ object) {
  auto& r = Registry::Get();
  std::lock_guard lock(r.mutex);
  Object* bitmap = r.Find(object, Kind::Bitmap);
  if (bitmap == nullptr || object == r.stockBitmap || bitmap->selectedInto != 0) return 0;
  const size_t bytes = bitmap->memory.get_deleter().bytes;
  if (bytes >= kSpareFrom && bytes <= kSpareUpTo) r.spare = std::move(bitmap->memory);
  r.objects.erase(object);
  return 1;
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
  if (dc == nullptr || dc->selected == r.stockBitmap) return {};
  Object* bitmap = r.Find(dc->selected, Kind::Bitmap);
  if (bitmap == nullptr) return {};
  return {bitmap->memory.get(), bitmap->width, bitmap->height, bitmap->stride};
}

int32_t BitBlt(HDC dest, int32_t x, int32_t y, int32_t width, int32_t height, HDC src, int32_t srcX,
               int32_t srcY, uint32_t rop) {
  Surface to, from;
  {
    auto& r = Registry::Get();
    std::lock_guard lock(r.mutex);
    if (r.Find(dest, Kind::MemoryDC) == nullptr || r.Find(src, Kind::MemoryDC) == nullptr) return 0;
  }
  if (rop != SRCCOPY) return 0;
  if (width <= 0 || height <= 0) return 1;
  to = GetDCSurface(dest);
  from = GetDCSurface(src);
  if (!to || !from) return 1;  // a context holding only the stock bitmap: nothing to copy

  // Clip the rectangle against both surfaces, in 64 bits so no sum can wrap.
  int64_t dx = x, dy = y, sx = srcX, sy = srcY, w = width, h = height;
  auto clip = [](int64_t& d, int64_t& s, int64_t& len, int64_t dLimit, int64_t sLimit) {
    if (d < 0) { s -= d; len += d; d = 0; }
    if (s < 0) { d -= s; len += s; s = 0; }
    len = std::min({len, dLimit - d, sLimit - s});
  };
  clip(dx, sx, w, to.width, from.width);
  clip(dy, sy, h, to.height, from.height);
  if (w <= 0 || h <= 0) return 1;

  const size_t rowBytes = static_cast<size_t>(w) * 3;
  // Within one bitmap the rectangles may overlap: rows are taken in the
  // order that reads each source row before it is written over (bottom up
  // when copying downwards), and each row is moved as a whole.
  const bool downwards = to.bits == from.bits && dy > sy;
  for (int64_t i = 0; i < h; ++i) {
    const int64_t row = downwards ? h - 1 - i : i;
    std::memmove(to.bits + (dy + row) * to.stride + dx * 3, from.bits + (sy + row) * from.stride + sx * 3, rowBytes);
  }
  return 1;
}

namespace gdi_testing {
size_t LiveObjects() {
  auto& r = Registry::Get();
  std::lock_guard lock(r.mutex);
  return r.objects.size() - (r.stockBitmap != 0 ? 1 : 0);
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

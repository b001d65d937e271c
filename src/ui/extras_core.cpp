#include "ui/extras_core.h"

#include <utility>

#include "image/oil_params.h"
#include "platform/file_system.h"
#include "platform/forms.h"
#include "platform/gdi.h"
#include "platform/path_text.h"
#include "ui/api.h"
#include "ui/picture_open.h"
#include "ui/picture_saver.h"

namespace quorvel {

ExtrasCore::ExtrasCore(FrmTest& form, bool live)
    : frm_(form),
      live_(live),
      runner_(std::make_unique<PreviewRunner>([this, inFlight = inFlight_](std::shared_ptr<PreviewResult> result) {
        inFlight->fetch_add(1);
        PostToWindow([this, result = std::move(result)] { PreviewFinished(result); });
      })) {
  // The open dialog's extra types, its first folder, and what it opened.
  frm_.MoreFileTypes = extras::kMoreFileTypes;
  frm_.OpenDialogFolder = [this]() -> std::u16string {
    const std::string folder = LastFolder();
    if (!IsFolder(folder) || !DialogCanHold(folder)) return {};
    return Utf16FromUtf8(folder);
  };
  frm_.FileOpened = [this](const std::string& path) { PictureOpened(path, false); };
}

ExtrasCore::~ExtrasCore() {
  StopWorker();
  frm_.MoreFileTypes.clear();
  frm_.OpenDialogFolder = {};
  frm_.FileOpened = {};
}

void ExtrasCore::StopWorker() { runner_.reset(); }

// ---------------------------------------------------------------------------
// Opening

void ExtrasCore::OpenFile(const std::string& path) {
  forms::Dispatch([&] {
    {
      const forms::BusyCursor busy;
      frm_.ShowPicture(LoadPictureAsking(path));
    }
    PictureOpened(path, false);
  });
}

void ExtrasCore::OpenArguments(const std::vector<std::string>& arguments) {
  size_t first = 0;
  if (first < arguments.size() && arguments[first] == "--") ++first;
  if (first < arguments.size() && !arguments[first].empty()) OpenFile(arguments[first]);
}

void ExtrasCore::PictureOpened(const std::string& path, bool pasted) {
  AbandonPreview();
  openedOf_ = frm_.Pic.Picture();
  openedPath_ = path;
  pasted_ = pasted;
  source_.reset();
  original_.reset();
  toggled_ = false;
  if (!path.empty()) RememberFolder(path);
  UpdateComparing();  // the menu's entries follow too
}

// ---------------------------------------------------------------------------
// Saving

bool ExtrasCore::ResultShown() const {
  const StdPictureRef shown = resultOf_.lock();
  return shown && shown == frm_.Pic.Picture();
}

std::string ExtrasCore::ProposedSaveName() const {
  extras::ShownPicture shown;
  shown.opened = openedOf_.lock() == frm_.Pic.Picture() && frm_.Pic.Picture() != nullptr;
  shown.path = openedPath_;
  shown.pasted = pasted_;
  const std::string last = LastFolder();
  return extras::ProposedSaveName(shown, saveType_, PicturesFolder(), IsFolder(last) ? last : "");
}

void ExtrasCore::Save() {
  if (!ResultShown()) return;
  forms::Dispatch([&] {
    // A name that is not UTF-8 cannot be shown in the dialog's box: none is proposed then.
    const std::string name = ProposedSaveName();
    const std::u16string proposed = DialogCanHold(name) ? Utf16FromUtf8(name) : u"";
    uint32_t type = saveType_;
    const std::u16string chosen =
        API::ShowSaveFileDialog(frm_.Me.hWnd(), extras::kSaveFilter, extras::kSaveDialogTitle, proposed, type);
    if (chosen.empty()) return;
    saveType_ = type;
    const std::string path = Utf8FromUtf16(chosen);
    SaveMetadata metadata;
    if (const auto* opened = dynamic_cast<const BitmapPicture*>(frm_.Pic.Picture().get())) {
      metadata.icc = opened->Icc();
      metadata.exif = opened->Exif();
    }
    SavePicture(path, GetDCSurface(frm_.Pic.hDC()), metadata);
    RememberFolder(path);
  });
}

// ---------------------------------------------------------------------------
// Comparing

void ExtrasCore::SetComparing(bool on) {
  toggled_ = on;
  UpdateComparing();
}

void ExtrasCore::Holding(bool down) {
  if (holding_ == down) return;
  holding_ = down;
  UpdateComparing();
}

const Cimage* ExtrasCore::Original() {
  const StdPictureRef picture = frm_.Pic.Picture();
  if (!original_ || originalOf_.lock() != picture) {
    // As the box showed it when it was opened: over the box's background.
    originalOf_ = picture;
    uint8_t red = 0, green = 0, blue = 0;
    Background(red, green, blue);
    original_ = extras::PictureOverBackground(picture, red, green, blue);
  }
  return original_.get();
}

void ExtrasCore::UpdateComparing() {
  UpdateActions();
  const bool show = (holding_ || toggled_) && ResultShown();
  if (show == OriginalShown()) return;
  if (show) {
    const Cimage* original = nullptr;
    forms::Dispatch([&] { original = Original(); });
    if (original == nullptr) return;
  }
  ShowOriginal(show);
  if (!show) frm_.Pic.Refresh();
}

// ---------------------------------------------------------------------------
// The button and the live preview

void ExtrasCore::ButtonClicked() {
  // The caption may still hold an earlier run's time: the press itself says.
  if (!frm_.LastRunPainted()) return;
  // A preview finishing now belongs to an earlier request: the run's result stays.
  AbandonPreview();
  resultOf_ = frm_.Pic.Picture();
  ResultArrived();
}

void ExtrasCore::ValueChanged() { RequestPreview(frm_.Radius.Value(), frm_.Smooth.Value()); }

void ExtrasCore::ThumbMoved(forms::HScrollBar& bar, int16_t position) {
  if (!live_) return;
  if (&bar == &frm_.Radius) {
    frm_.LblRadius.SetCaption(extras::Digits(position));
    RequestPreview(position, frm_.Smooth.Value());
  } else {
    frm_.Label2.SetCaption(extras::Digits(position));
    RequestPreview(frm_.Radius.Value(), position);
  }
}

void ExtrasCore::SetLivePreview(bool on) {
  live_ = on;
  StoreLivePreview(on);
  if (on) {
    RequestPreview(frm_.Radius.Value(), frm_.Smooth.Value());
  } else {
    AbandonPreview();
  }
}

void ExtrasCore::AbandonPreview() {
  book_.Abandon();
  if (runner_) runner_->Abandon();
}

bool ExtrasCore::PreviewPending() const { return runner_->Busy() || inFlight_->load() > 0; }

void ExtrasCore::RequestPreview(int32_t brush, int32_t smooth) {
  if (!live_) return;
  brush = oil::ClampBrush(brush);
  smooth = oil::ClampSmooth(smooth);
  const StdPictureRef picture = frm_.Pic.Picture();
  if (!source_ || sourceOf_.lock() != picture) {
    // What a run of the button starts from: the picture drawn into a new image.
    sourceOf_ = picture;
    source_.reset();
    forms::Dispatch([&] { source_ = extras::PreviewSourceOf(picture); });
  }
  if (!source_) return;
  // The same values for the same picture may already be on their way or shown.
  uint64_t generation = 0;
  if (!book_.Ask(source_, brush, smooth, generation)) return;
  runner_->Request(source_, brush, smooth, generation);
}

void ExtrasCore::PreviewFinished(const std::shared_ptr<PreviewResult>& result) {
  inFlight_->fetch_sub(1);
  if (sourceOf_.lock() != frm_.Pic.Picture() || !book_.Take(*result, source_)) return;
  const Surface shown = GetDCSurface(frm_.Pic.hDC());
  if (!shown) return;
  extras::CopyPreview(*result, shown);
  frm_.Me.SetCaption(extras::kElapsedPrefix + extras::Digits(result->elapsedMs) + extras::kElapsedSuffix);
  ++previewsShown_;
  shownBrush_ = result->brush;
  shownSmooth_ = result->smooth;
  resultOf_ = frm_.Pic.Picture();
  ResultArrived();
  frm_.Pic.Refresh();
}

void ExtrasCore::ResultArrived() {
  toggled_ = false;
  UpdateComparing();
}

}  // namespace quorvel

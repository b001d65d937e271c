#include "platform/dialog.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QStringList>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {
namespace {

QString FromAnsi(const char* text) { return text == nullptr ? QString() : QString::fromUtf8(text); }

// The NUL-separated pairs of the filter list as name filters the dialog reads:
// "Description (*.a *.b)". A description without patterns is dropped.
QStringList NameFilters(const char* list) {
  std::vector<QString> entries;
  for (const char* p = list; p != nullptr && *p != '\0'; p += std::strlen(p) + 1) entries.push_back(FromAnsi(p));
  QStringList filters;
  for (size_t i = 0; i + 1 < entries.size(); i += 2) {
    const QStringList patterns = entries[i + 1].split(u';', Qt::SkipEmptyParts);
    filters << entries[i] + QStringLiteral(" (") + patterns.join(u' ') + u')';
  }
  return filters;
}

// Copies `text` and its NUL into a buffer of `room` bytes; false when it does
// not fit, the buffer then untouched.
bool CopyOut(const QByteArray& text, char* buffer, uint32_t room) {
  if (buffer == nullptr) return true;
  if (static_cast<uint64_t>(text.size()) + 1 > room) return false;
  std::memcpy(buffer, text.constData(), static_cast<size_t>(text.size()));
  buffer[text.size()] = '\0';
  return true;
}

// 1-based index of the file type in use; the dialog names it by its
// description alone when the patterns are hidden.
uint32_t ChosenType(const QFileDialog& dialog) {
  const QStringList filters = dialog.nameFilters();
  const QString chosen = dialog.selectedNameFilter();
  for (qsizetype i = 0; i < filters.size(); ++i) {
    if (filters[i] == chosen || filters[i].startsWith(chosen + QStringLiteral(" (")))
      return static_cast<uint32_t>(i + 1);
  }
  return 1;
}

// Shows the dialog and, when a file was chosen, writes it into the record as
// the platform's dialogs do: the path, the bare name, where the name and its
// extension begin, and the type chosen. 0 when cancelled or when the path
// does not fit the record's buffers.
int32_t ShowAndReport(QFileDialog& dialog, OPENFILENAMEA* ofn, const QStringList& filters) {
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return 0;

  const QString chosen = dialog.selectedFiles().front();
  const QByteArray path = chosen.toUtf8();
  const QByteArray name = QFileInfo(chosen).fileName().toUtf8();
  if (static_cast<uint64_t>(path.size()) + 1 > ofn->nMaxFile ||
      (ofn->lpstrFileTitle != nullptr && static_cast<uint64_t>(name.size()) + 1 > ofn->nMaxFileTitle)) {
    return 0;
  }
  CopyOut(path, ofn->lpstrFile, ofn->nMaxFile);
  CopyOut(name, ofn->lpstrFileTitle, ofn->nMaxFileTitle);
  ofn->nFileOffset = static_cast<uint16_t>(path.size() - name.size());
  const qsizetype dot = name.lastIndexOf('.');
  ofn->nFileExtension = dot < 0 ? 0 : static_cast<uint16_t>(ofn->nFileOffset + dot + 1);
  if (!filters.isEmpty()) ofn->nFilterIndex = ChosenType(dialog);
  return 1;
}

}  // namespace

int32_t ShowSystemOpenFileDialog(OPENFILENAMEA* ofn) {
  if (ofn == nullptr || ofn->lStructSize != OPENFILENAME_SIZE_VERSION_400 || ofn->lpstrFile == nullptr ||
      ofn->nMaxFile == 0) {
    return 0;
  }
  QFileDialog dialog(forms::WidgetFromHwnd(ofn->hwndOwner), FromAnsi(ofn->lpstrTitle), FromAnsi(ofn->lpstrInitialDir));
  dialog.setWindowModality(Qt::WindowModal);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // One file, and a typed name need not exist.
  dialog.setFileMode(QFileDialog::AnyFile);
  // The file types show by their descriptions alone.
  dialog.setOption(QFileDialog::HideNameFilterDetails);
  const QStringList filters = NameFilters(ofn->lpstrFilter);
  if (!filters.isEmpty()) {
    dialog.setNameFilters(filters);
    const uint32_t first = ofn->nFilterIndex == 0 ? 1 : ofn->nFilterIndex;
    dialog.selectNameFilter(filters.value(static_cast<int>(first) - 1, filters.front()));
  }
  const QString startName = FromAnsi(ofn->lpstrFile).trimmed();
  if (!startName.isEmpty()) dialog.selectFile(startName);

  return ShowAndReport(dialog, ofn, filters);
}

int32_t ShowSystemSaveFileDialog(OPENFILENAMEA* ofn) {
  if (ofn == nullptr || ofn->lStructSize != OPENFILENAME_SIZE_VERSION_400 || ofn->lpstrFile == nullptr ||
      ofn->nMaxFile == 0) {
    return 0;
  }
  const QString startName = FromAnsi(ofn->lpstrFile).trimmed();
  QString folder = FromAnsi(ofn->lpstrInitialDir);
  if (!startName.isEmpty() && QFileInfo(startName).isAbsolute()) folder = QFileInfo(startName).absolutePath();
  QFileDialog dialog(forms::WidgetFromHwnd(ofn->hwndOwner), FromAnsi(ofn->lpstrTitle), folder);
  dialog.setWindowModality(Qt::WindowModal);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  if ((ofn->Flags & OFN_OVERWRITEPROMPT) == 0) dialog.setOption(QFileDialog::DontConfirmOverwrite);
  const QStringList filters = NameFilters(ofn->lpstrFilter);
  if (!filters.isEmpty()) {
    dialog.setNameFilters(filters);
    const uint32_t first = ofn->nFilterIndex == 0 ? 1 : ofn->nFilterIndex;
    dialog.selectNameFilter(filters.value(static_cast<int>(first) - 1, filters.front()));
  }
  if (ofn->lpstrDefExt != nullptr) {
    // A typed name without an extension takes the extension of the type in use.
    dialog.setDefaultSuffix(FromAnsi(ofn->lpstrDefExt));
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog](const QString& filter) {
      const qsizetype star = filter.indexOf(QStringLiteral("*."));
      if (star < 0) return;
      qsizetype end = star + 2;
      while (end < filter.size() && filter[end].isLetterOrNumber()) ++end;
      dialog.setDefaultSuffix(filter.mid(star + 2, end - star - 2));
    });
  }
  if (!startName.isEmpty()) dialog.selectFile(QFileInfo(startName).fileName());

  return ShowAndReport(dialog, ofn, filters);
}

}  // namespace quorvel

#include "platform/resources.h"

#include <QFile>

namespace quorvel {

std::optional<std::string> ProgramResource(const std::string& name) {
  QFile file(QString::fromStdString(name));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return file.readAll().toStdString();
}

}  // namespace quorvel

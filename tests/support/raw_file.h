#pragma once

#include <sys/stat.h>

#include <QByteArray>
#include <QList>
#include <fstream>

namespace quorrel::testing {

// Writes `content` to the file `relative` below `root`, making the folders on the way; both are
// raw bytes, which need not be UTF-8.
inline void writeRawFile(const QByteArray& root, const QByteArray& relative,
                         const QByteArray& content) {
  QByteArray path = root;
  ::mkdir(path.constData(), 0755);
  const QList<QByteArray> names = relative.split('/');
  for (qsizetype i = 0; i + 1 < names.size(); ++i) {
    path += '/' + names[i];
    ::mkdir(path.constData(), 0755);
  }
  std::ofstream(path.toStdString() + '/' + names.last().toStdString()) << content.toStdString();
}

}  // namespace quorrel::testing

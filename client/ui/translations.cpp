// Qt's Chinese translations.
#include "client/ui/translations.hpp"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <utility>

namespace velso::client {

namespace {

// The words of Qt's file dialog that qtbase_zh_CN leaves in English (the
// type column's folder and drive).
class QtGaps : public QTranslator {
 public:
  using QTranslator::QTranslator;
  // No file is loaded into this translator, so the inherited answer would be that it is empty,
  // although it has words to give.
  bool isEmpty() const override { return false; }
  // A null string means "not translated here", and Qt then asks the next translator. "Drive" under
  // QAbstractFileIconProvider gives "驱动器", while "Drive" under another context is passed on.
  QString translate(const char* context, const char* source, const char*, int) const override {
    if (qstrcmp(context, "QAbstractFileIconProvider") != 0) return {};
    static const std::pair<const char*, const char*> kWords[] = {
        {"Folder", "文件夹"}, {"File Folder", "文件夹"}, {"Drive", "驱动器"}, {"Shortcut", "快捷方式"}, {"Unknown", "未知"}};
    for (const auto& [en, zh] : kWords)
      if (qstrcmp(source, en) == 0) return QString::fromUtf8(zh);
    return {};
  }
};

}  // namespace

bool install_qt_translations() {
  // Set only on success, so a later call after a failure searches the folders again.
  static QTranslator* installed = nullptr;
  if (installed) return true;
  const QLocale chinese(QLocale::Chinese, QLocale::China);
  QLocale::setDefault(chinese);
  auto* t = new QTranslator(QCoreApplication::instance());
  for (const QString& dir : {QLibraryInfo::path(QLibraryInfo::TranslationsPath),
                             QCoreApplication::applicationDirPath() + QStringLiteral("/translations")}) {
    if (t->load(chinese, QStringLiteral("qtbase"), QStringLiteral("_"), dir)) {
      QCoreApplication::installTranslator(t);
      // Qt asks the translator installed last first, so the gaps are tried before the loaded file
      // and hand on what they do not know.
      QCoreApplication::installTranslator(new QtGaps(QCoreApplication::instance()));
      installed = t;
      return true;
    }
  }
  delete t;
  return false;
}

}  // namespace velso::client

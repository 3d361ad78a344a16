// Play: points the client at the logon host, clears its cache and starts it.
#include "form1.h"
#include "platform/play_files.h"

namespace quorrel {

void TForm1::playClick(QObject*) {
  writeRealmList(wow_path + QStringLiteral("realmlist.wtf"),
                 QStringLiteral("set realmlist ") + config_.logonHost);
  if (clear_wdb_checkbox->isChecked()) clearCacheFolder(wow_path, wow_path + QStringLiteral("WDB"));
  // In its own folder, where a client looks for its data; the launcher may
  // run from another.
  platform_.shell.openFile(wow_path + QStringLiteral("WoW.exe"), wow_path);
  platform_.application.requestQuit();
}

}  // namespace quorrel

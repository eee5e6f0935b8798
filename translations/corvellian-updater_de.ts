<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>ConnectionBadge</name>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="237"/>
        <source>Connected</source>
        <translation>Verbunden</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="237"/>
        <source>Disconnected</source>
        <translation>Nicht verbunden</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="239"/>
        <source>Connection: %1</source>
        <translation>Verbindung: %1</translation>
    </message>
</context>
<context>
    <name>ContentView</name>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="69"/>
        <source>Downloading</source>
        <translation>Wird heruntergeladen</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="70"/>
        <source>Waiting for the bootloader</source>
        <translation>Warten auf den Bootloader</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="71"/>
        <source>Flashing</source>
        <translation>Firmware wird geschrieben</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="72"/>
        <source>Verifying</source>
        <translation>Wird überprüft</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="91"/>
        <source>%1: %2</source>
        <translation>%1: %2</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="128"/>
        <source>Corvellian Updater - Version %1</source>
        <translation>Corvellian Updater – Version %1</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="129"/>
        <source>Unknown</source>
        <translation>Unbekannt</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="137"/>
        <source>current</source>
        <translation>aktuell</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="138"/>
        <source>recommended</source>
        <translation>empfohlen</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="139"/>
        <source>beta</source>
        <translation>Beta</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="140"/>
        <source>internal</source>
        <translation>intern</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="141"/>
        <source>signed</source>
        <translation>signiert</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="142"/>
        <source>unsigned</source>
        <translation>unsigniert</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="196"/>
        <source>Firmware updated</source>
        <translation>Firmware aktualisiert</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="201"/>
        <source>Firmware update: check the device</source>
        <translation>Firmware-Update: Bitte das Gerät prüfen</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="208"/>
        <source>Firmware update did not finish</source>
        <translation>Firmware-Update nicht abgeschlossen</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="213"/>
        <source>See the messages in Corvellian Updater.</source>
        <translation>Details stehen in den Meldungen von Corvellian Updater.</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="270"/>
        <source>Copy</source>
        <translation>Kopieren</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="276"/>
        <source>Update</source>
        <translation>Aktualisieren</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="281"/>
        <source>A device in update mode was found. Which device is it?</source>
        <translation>Ein Gerät im Update-Modus wurde gefunden. Um welches Gerät handelt es sich?</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="283"/>
        <source>Save Log…</source>
        <translation>Protokoll speichern …</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="325"/>
        <source>Device details</source>
        <translation>Gerätedetails</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="327"/>
        <source>Connection</source>
        <translation>Verbindung</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="328"/>
        <location filename="../src/ui/ContentView.cpp" line="571"/>
        <source>Device</source>
        <translation>Gerät</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="329"/>
        <location filename="../src/ui/ContentView.cpp" line="572"/>
        <source>Serial number</source>
        <translation>Seriennummer</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="330"/>
        <location filename="../src/ui/ContentView.cpp" line="573"/>
        <source>Firmware version</source>
        <translation>Firmware-Version</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="335"/>
        <source>Copy serial number</source>
        <translation>Seriennummer kopieren</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="355"/>
        <location filename="../src/ui/ContentView.cpp" line="356"/>
        <location filename="../src/ui/ContentView.cpp" line="361"/>
        <source>Messages</source>
        <translation>Meldungen</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="407"/>
        <source>Corvellian logo</source>
        <translation>Corvellian-Logo</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="409"/>
        <source>Firmware version to install</source>
        <translation>Zu installierende Firmware-Version</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="415"/>
        <source>Update firmware to the chosen version</source>
        <translation>Firmware auf die gewählte Version aktualisieren</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="435"/>
        <source>Update progress</source>
        <translation>Update-Fortschritt</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="452"/>
        <source>Choose…</source>
        <translation>Auswählen …</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="453"/>
        <location filename="../src/ui/ContentView.cpp" line="643"/>
        <source>Device in update mode</source>
        <translation>Gerät im Update-Modus</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="387"/>
        <source>Save the messages and diagnostics to a file for support</source>
        <translation>Meldungen und Diagnosedaten für den Support in eine Datei speichern</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="388"/>
        <source>Save log</source>
        <translation>Protokoll speichern</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="644"/>
        <source>A device in update mode was found at %1. Is it your %2? Its firmware will be replaced.</source>
        <translation>An %1 wurde ein Gerät im Update-Modus gefunden. Ist es Ihr %2? Seine Firmware wird ersetzt.</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="658"/>
        <source>The image %1 carries no signature of a key this updater trusts. Flash it anyway? Do this only with an image you built yourself.</source>
        <translation>Das Abbild %1 trägt keine Signatur eines Schlüssels, dem dieser Updater vertraut. Trotzdem flashen? Tun Sie das nur mit einem Abbild, das Sie selbst gebaut haben.</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="661"/>
        <source>The image %1 is signed with key %2, which this updater does not trust. Flash it anyway? Do this only with an image you built yourself.</source>
        <translation>Das Abbild %1 ist mit dem Schlüssel %2 signiert, dem dieser Updater nicht vertraut. Trotzdem flashen? Tun Sie das nur mit einem Abbild, das Sie selbst gebaut haben.</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="665"/>
        <source>Image not signed</source>
        <translation>Abbild nicht signiert</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="817"/>
        <location filename="../src/ui/ContentView.cpp" line="825"/>
        <source>Save Log</source>
        <translation>Protokoll speichern</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="818"/>
        <source>Log files (*.log);;All files (*)</source>
        <translation>Protokolldateien (*.log);;Alle Dateien (*)</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="826"/>
        <source>The log could not be saved to %1 (%2). Choose another folder and try again.</source>
        <translation>Das Protokoll konnte nicht unter %1 gespeichert werden (%2). Bitte einen anderen Ordner wählen und erneut versuchen.</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="183"/>
        <source>A device was found but cannot be opened: permission denied. Install Corvellian Updater&apos;s udev rule (70-corvellian-updater.rules) or add your user to the dialout group and log in again, then unplug the device and plug it in again.</source>
        <translation>Ein Gerät wurde gefunden, kann aber nicht geöffnet werden: Zugriff verweigert. Die udev-Regel von Corvellian Updater (70-corvellian-updater.rules) installieren oder den Benutzer zur Gruppe dialout hinzufügen und neu anmelden, dann das Gerät abziehen und wieder einstecken.</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="187"/>
        <source>Plug in your Corvellian or Tessaline with a USB data cable.</source>
        <translation>Corvellian oder Tessaline mit einem USB-Datenkabel anschließen.</translation>
    </message>
</context>
<context>
    <name>Corvellian_UpdaterApp</name>
    <message>
        <location filename="../src/app/Corvellian_UpdaterApp.cpp" line="66"/>
        <source>File</source>
        <translation>Datei</translation>
    </message>
    <message>
        <location filename="../src/app/Corvellian_UpdaterApp.cpp" line="67"/>
        <source>Save Log…</source>
        <translation>Protokoll speichern …</translation>
    </message>
    <message>
        <location filename="../src/app/Corvellian_UpdaterApp.cpp" line="70"/>
        <source>History…</source>
        <translation>Verlauf …</translation>
    </message>
    <message>
        <location filename="../src/app/Corvellian_UpdaterApp.cpp" line="96"/>
        <source>Flash Image File…</source>
        <translation>Abbilddatei flashen…</translation>
    </message>
    <message>
        <location filename="../src/app/Corvellian_UpdaterApp.cpp" line="107"/>
        <source>Flash Image File</source>
        <translation>Abbilddatei flashen</translation>
    </message>
    <message>
        <location filename="../src/app/Corvellian_UpdaterApp.cpp" line="107"/>
        <source>DFU packages (*.zip);;All files (*)</source>
        <translation>DFU-Pakete (*.zip);;Alle Dateien (*)</translation>
    </message>
    <message>
        <location filename="../src/app/Corvellian_UpdaterApp.cpp" line="135"/>
        <source>Update in progress</source>
        <translation>Update läuft</translation>
    </message>
    <message>
        <location filename="../src/app/Corvellian_UpdaterApp.cpp" line="136"/>
        <source>The device is being updated. Quitting now stops the update and can leave the device in update mode; Corvellian Updater finds it there the next time it starts. Quit anyway?</source>
        <translation>Das Gerät wird gerade aktualisiert. Wenn Sie jetzt beenden, wird das Update abgebrochen und das Gerät kann im Update-Modus bleiben; Corvellian Updater findet es dort beim nächsten Start. Trotzdem beenden?</translation>
    </message>
    <message>
        <location filename="../src/app/Corvellian_UpdaterApp.cpp" line="86"/>
        <source>Log saved to %1</source>
        <translation>Protokoll gespeichert unter %1</translation>
    </message>
    <message>
        <location filename="../src/app/Corvellian_UpdaterApp.cpp" line="89"/>
        <source>Developer</source>
        <translation>Entwickler</translation>
    </message>
    <message>
        <location filename="../src/app/Corvellian_UpdaterApp.cpp" line="90"/>
        <source>Toggle Dev Mode</source>
        <translation>Entwicklermodus umschalten</translation>
    </message>
</context>
<context>
    <name>DesktopNotifier</name>
    <message>
        <location filename="../src/ui/DesktopNotifier.cpp" line="33"/>
        <source>Corvellian Updater</source>
        <translation>Corvellian Updater</translation>
    </message>
</context>
<context>
    <name>DevModeView</name>
    <message>
        <location filename="../src/ui/DevModeView.cpp" line="62"/>
        <source>Enable Dev Mode</source>
        <translation>Entwicklermodus an</translation>
    </message>
    <message>
        <location filename="../src/ui/DevModeView.cpp" line="63"/>
        <source>Disable Dev Mode</source>
        <translation>Entwicklermodus aus</translation>
    </message>
    <message>
        <location filename="../src/ui/DevModeView.cpp" line="69"/>
        <source>Enter Password</source>
        <translation>Passwort eingeben</translation>
    </message>
    <message>
        <location filename="../src/ui/DevModeView.cpp" line="70"/>
        <source>Developer mode password</source>
        <translation>Passwort für den Entwicklermodus</translation>
    </message>
    <message>
        <location filename="../src/ui/DevModeView.cpp" line="71"/>
        <source>Enable developer mode</source>
        <translation>Entwicklermodus einschalten</translation>
    </message>
    <message>
        <location filename="../src/ui/DevModeView.cpp" line="72"/>
        <source>Disable developer mode</source>
        <translation>Entwicklermodus ausschalten</translation>
    </message>
    <message>
        <location filename="../src/ui/DevModeView.cpp" line="129"/>
        <location filename="../src/ui/DevModeView.cpp" line="159"/>
        <source>Dev Mode already Enabled</source>
        <translation>Entwicklermodus ist bereits an</translation>
    </message>
    <message>
        <location filename="../src/ui/DevModeView.cpp" line="163"/>
        <source>Wrong Password</source>
        <translation>Falsches Passwort</translation>
    </message>
    <message>
        <location filename="../src/ui/DevModeView.cpp" line="169"/>
        <source>Dev Mode Enabled</source>
        <translation>Entwicklermodus eingeschaltet</translation>
    </message>
    <message>
        <location filename="../src/ui/DevModeView.cpp" line="179"/>
        <source>Dev Mode Disabled</source>
        <translation>Entwicklermodus ausgeschaltet</translation>
    </message>
</context>
<context>
    <name>DeviceName</name>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="78"/>
        <source>Disconnected</source>
        <translation>Nicht verbunden</translation>
    </message>
    <message>
        <location filename="../src/ui/ContentView.cpp" line="79"/>
        <source>DFU</source>
        <translation>DFU (Bootloader)</translation>
    </message>
</context>
<context>
    <name>HistoryView</name>
    <message>
        <location filename="../src/ui/HistoryView.cpp" line="37"/>
        <source>Verified</source>
        <translation>Bestätigt</translation>
    </message>
    <message>
        <location filename="../src/ui/HistoryView.cpp" line="39"/>
        <source>Other version read back</source>
        <translation>Andere Version zurückgelesen</translation>
    </message>
    <message>
        <location filename="../src/ui/HistoryView.cpp" line="41"/>
        <source>Did not come back</source>
        <translation>Nicht zurückgekehrt</translation>
    </message>
    <message>
        <location filename="../src/ui/HistoryView.cpp" line="43"/>
        <source>Failed</source>
        <translation>Fehlgeschlagen</translation>
    </message>
    <message>
        <location filename="../src/ui/HistoryView.cpp" line="45"/>
        <source>Left in update mode</source>
        <translation>Im Update-Modus belassen</translation>
    </message>
    <message>
        <location filename="../src/ui/HistoryView.cpp" line="47"/>
        <source>Not verified (local image)</source>
        <translation>Nicht geprüft (lokales Image)</translation>
    </message>
    <message>
        <location filename="../src/ui/HistoryView.cpp" line="49"/>
        <source>Stopped</source>
        <translation>Abgebrochen</translation>
    </message>
    <message>
        <location filename="../src/ui/HistoryView.cpp" line="58"/>
        <location filename="../src/ui/HistoryView.cpp" line="59"/>
        <source>Update History</source>
        <translation>Update-Verlauf</translation>
    </message>
    <message>
        <location filename="../src/ui/HistoryView.cpp" line="61"/>
        <source>Serial number:</source>
        <translation>Seriennummer:</translation>
    </message>
    <message>
        <location filename="../src/ui/HistoryView.cpp" line="64"/>
        <location filename="../src/ui/HistoryView.cpp" line="65"/>
        <source>Filter by serial number</source>
        <translation>Nach Seriennummer filtern</translation>
    </message>
    <message>
        <location filename="../src/ui/HistoryView.cpp" line="72"/>
        <source>Updates, newest first</source>
        <translation>Updates, neueste zuerst</translation>
    </message>
    <message>
        <location filename="../src/ui/HistoryView.cpp" line="74"/>
        <source>Time</source>
        <translation>Zeit</translation>
    </message>
    <message>
        <location filename="../src/ui/HistoryView.cpp" line="74"/>
        <source>Station</source>
        <translation>Station</translation>
    </message>
    <message>
        <location filename="../src/ui/HistoryView.cpp" line="74"/>
        <source>App version</source>
        <translation>App-Version</translation>
    </message>
    <message>
        <location filename="../src/ui/HistoryView.cpp" line="74"/>
        <source>Type</source>
        <translation>Typ</translation>
    </message>
    <message>
        <location filename="../src/ui/HistoryView.cpp" line="74"/>
        <source>Serial number</source>
        <translation>Seriennummer</translation>
    </message>
    <message>
        <location filename="../src/ui/HistoryView.cpp" line="74"/>
        <source>Before</source>
        <translation>Vorher</translation>
    </message>
    <message>
        <location filename="../src/ui/HistoryView.cpp" line="75"/>
        <source>Target</source>
        <translation>Ziel</translation>
    </message>
    <message>
        <location filename="../src/ui/HistoryView.cpp" line="75"/>
        <source>Read back</source>
        <translation>Zurückgelesen</translation>
    </message>
    <message>
        <location filename="../src/ui/HistoryView.cpp" line="75"/>
        <source>Outcome</source>
        <translation>Ergebnis</translation>
    </message>
    <message>
        <location filename="../src/ui/HistoryView.cpp" line="75"/>
        <source>Cause</source>
        <translation>Ursache</translation>
    </message>
    <message>
        <location filename="../src/ui/HistoryView.cpp" line="75"/>
        <source>Duration</source>
        <translation>Dauer</translation>
    </message>
    <message>
        <location filename="../src/ui/HistoryView.cpp" line="75"/>
        <source>Image</source>
        <translation>Image</translation>
    </message>
    <message>
        <location filename="../src/ui/HistoryView.cpp" line="87"/>
        <source>%1 s</source>
        <translation>%1 s</translation>
    </message>
    <message>
        <location filename="../src/ui/HistoryView.cpp" line="88"/>
        <source>%1 (local file)</source>
        <translation>%1 (lokale Datei)</translation>
    </message>
    <message>
        <location filename="../src/ui/HistoryView.cpp" line="100"/>
        <source>Copy</source>
        <translation>Kopieren</translation>
    </message>
    <message>
        <location filename="../src/ui/HistoryView.cpp" line="102"/>
        <source>Copy the selected updates</source>
        <translation>Die ausgewählten Updates kopieren</translation>
    </message>
    <message>
        <location filename="../src/ui/HistoryView.cpp" line="113"/>
        <source>No update has been run on this computer yet.</source>
        <translation>Auf diesem Computer wurde noch kein Update ausgeführt.</translation>
    </message>
</context>
<context>
    <name>ImageTypeDialog</name>
    <message>
        <location filename="../src/ui/ImageTypeDialog.cpp" line="13"/>
        <source>Image Type</source>
        <translation>Abbildtyp</translation>
    </message>
    <message>
        <location filename="../src/ui/ImageTypeDialog.cpp" line="15"/>
        <source>The name of %1 does not say which device it is for. Choose the device type:</source>
        <translation>Der Name von %1 sagt nicht, für welches Gerät es bestimmt ist. Den Gerätetyp wählen:</translation>
    </message>
    <message>
        <location filename="../src/ui/ImageTypeDialog.cpp" line="20"/>
        <source>Device type of the image</source>
        <translation>Gerätetyp des Abbilds</translation>
    </message>
    <message>
        <location filename="../src/ui/ImageTypeDialog.cpp" line="21"/>
        <source>Choose…</source>
        <translation>Auswählen…</translation>
    </message>
    <message>
        <location filename="../src/ui/ImageTypeDialog.cpp" line="29"/>
        <source>Flash</source>
        <translation>Flashen</translation>
    </message>
</context>
<context>
    <name>Messages</name>
    <message>
        <location filename="../src/orchestration/DeviceSession.cpp" line="46"/>
        <source>Found a %1 on %2 but cannot open it: permission denied. Install Corvellian Updater&apos;s udev rule (70-corvellian-updater.rules) or add your user to the dialout group and log in again, then unplug the device and plug it in again.</source>
        <translation>%1 an %2 gefunden, kann aber nicht geöffnet werden: Zugriff verweigert. Die udev-Regel von Corvellian Updater (70-corvellian-updater.rules) installieren oder den Benutzer zur Gruppe dialout hinzufügen und neu anmelden, dann das Gerät abziehen und wieder einstecken.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/DeviceSession.cpp" line="182"/>
        <location filename="../src/orchestration/DeviceSession.cpp" line="186"/>
        <location filename="../src/orchestration/UpdateRun.cpp" line="391"/>
        <location filename="../src/orchestration/UpdateRun.cpp" line="396"/>
        <location filename="../src/orchestration/ToolChecks.cpp" line="149"/>
        <location filename="../src/orchestration/ToolChecks.cpp" line="153"/>
        <location filename="../src/orchestration/ToolChecks.cpp" line="269"/>
        <source>----------------------------------</source>
        <translation>----------------------------------</translation>
    </message>
    <message>
        <location filename="../src/orchestration/DeviceSession.cpp" line="183"/>
        <source>Please plug in a device.</source>
        <translation>Bitte ein Gerät anschließen.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="379"/>
        <source>Ensure you are using a USB-A to USB-C cable to connect your device.</source>
        <translation>Zum Anschließen des Geräts ein Kabel von USB-A auf USB-C verwenden.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="382"/>
        <source>If your Mac only has USB-C ports then a USB-C to USB-A adaptor is required.</source>
        <translation>Hat Ihr Mac nur USB-C-Anschlüsse, ist ein Adapter von USB-C auf USB-A nötig.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/DeviceSession.cpp" line="191"/>
        <source>Fetching files.</source>
        <translation>Dateien werden abgerufen.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/DeviceSession.cpp" line="194"/>
        <source>Dev mode ON.</source>
        <translation>Entwicklermodus AN.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/DeviceSession.cpp" line="247"/>
        <source>Could not list the firmware images: %1. Check the internet connection and the settings, then unplug the device and plug it in again.</source>
        <translation>Die Firmware-Abbilder konnten nicht aufgelistet werden: %1. Internetverbindung und Einstellungen prüfen, dann das Gerät abziehen und wieder einstecken.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/CheckResult.cpp" line="80"/>
        <source>Latest release version = %1</source>
        <translation>Neueste veröffentlichte Version = %1</translation>
    </message>
    <message>
        <location filename="../src/orchestration/CheckResult.cpp" line="83"/>
        <source>	The device is in update mode. Choose the firmware and press Update.</source>
        <translation>	Das Gerät ist im Update-Modus. Firmware wählen und auf „Aktualisieren“ klicken.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/CheckResult.cpp" line="88"/>
        <source>	The device was changed during the check; this result is not for it.</source>
        <translation>	Das Gerät wurde während der Prüfung gewechselt; dieses Ergebnis gilt nicht für das jetzige Gerät.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/CheckResult.cpp" line="93"/>
        <source>	Could not read the device&apos;s firmware version, so it is not known whether it is up to date. Unplug the device, plug it in again and wait for its version to show.</source>
        <translation>	Die Firmware-Version des Geräts konnte nicht gelesen werden, daher ist unbekannt, ob es aktuell ist. Das Gerät abziehen, wieder einstecken und warten, bis seine Version angezeigt wird.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/CheckResult.cpp" line="101"/>
        <source>	Update available!</source>
        <translation>	Update verfügbar!</translation>
    </message>
    <message>
        <location filename="../src/orchestration/CheckResult.cpp" line="104"/>
        <source>	Device already up to date!</source>
        <translation>	Das Gerät ist bereits aktuell!</translation>
    </message>
    <message>
        <location filename="../src/orchestration/CheckResult.cpp" line="107"/>
        <source>	No newer release was found, but not every image could be listed: %1. Unplug the device and plug it in again to check again.</source>
        <translation>	Es wurde keine neuere Version gefunden, aber nicht alle Abbilder konnten aufgelistet werden: %1. Zum erneuten Prüfen das Gerät abziehen und wieder einstecken.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/DeviceSession.cpp" line="364"/>
        <source>Found a device in update mode. Choose which device it is (Corvellian or Tessaline), then press Update.</source>
        <translation>Ein Gerät im Update-Modus wurde gefunden. Auswählen, um welches Gerät es sich handelt (Corvellian oder Tessaline), dann auf „Aktualisieren“ klicken.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/DeviceSession.cpp" line="381"/>
        <source>Found the %1%2 in update mode: its update to firmware %3 did not finish. Press Update to finish it.</source>
        <translation>%1%2 im Update-Modus gefunden: Das Update auf Firmware %3 wurde nicht abgeschlossen. Zum Abschließen auf „Aktualisieren“ klicken.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/DeviceSession.cpp" line="375"/>
        <source>Found the %1%2 in update mode: its update did not finish. Choose the firmware and press Update to finish it.</source>
        <translation>%1%2 im Update-Modus gefunden: Das Update wurde nicht abgeschlossen. Die Firmware wählen und zum Abschließen auf „Aktualisieren“ klicken.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="31"/>
        <source>Update failed: nrfutil did not finish within %1 minute and was stopped.</source>
        <translation>Update fehlgeschlagen: nrfutil war nach %1 Minute nicht fertig und wurde beendet.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="35"/>
        <source>Update failed: nrfutil did not finish within %1 minutes and was stopped.</source>
        <translation>Update fehlgeschlagen: nrfutil war nach %1 Minuten nicht fertig und wurde beendet.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="38"/>
        <source>Update failed: nrfutil did not finish within %1 seconds and was stopped.</source>
        <translation>Update fehlgeschlagen: nrfutil war nach %1 Sekunden nicht fertig und wurde beendet.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="361"/>
        <location filename="../src/orchestration/UpdateRun.cpp" line="438"/>
        <location filename="../src/orchestration/UpdateRun.cpp" line="451"/>
        <location filename="../src/orchestration/UpdateRun.cpp" line="563"/>
        <source>Update stopped. The device was not changed.</source>
        <translation>Update angehalten. Das Gerät wurde nicht verändert.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="368"/>
        <source>Update stopped. The device is in update mode: run the update again to finish it.</source>
        <translation>Update angehalten. Das Gerät ist im Update-Modus: Zum Abschließen das Update erneut ausführen.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="392"/>
        <location filename="../src/orchestration/UpdateRun.cpp" line="398"/>
        <source>No device plugged in!</source>
        <translation>Kein Gerät angeschlossen!</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="404"/>
        <source>Error finding selected version</source>
        <translation>Die gewählte Version wurde nicht gefunden</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="412"/>
        <source>Choose which device is in update mode (Corvellian or Tessaline), then press Update.</source>
        <translation>Auswählen, welches Gerät im Update-Modus ist (Corvellian oder Tessaline), dann auf „Aktualisieren“ klicken.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="421"/>
        <location filename="../src/orchestration/UpdateRun.cpp" line="425"/>
        <location filename="../src/orchestration/UpdateRun.cpp" line="440"/>
        <location filename="../src/orchestration/UpdateRun.cpp" line="444"/>
        <source>--------------------</source>
        <translation>--------------------</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="422"/>
        <location filename="../src/orchestration/UpdateRun.cpp" line="428"/>
        <source>Selected firmware and plugged in device type do not match!</source>
        <translation>Die gewählte Firmware passt nicht zum angeschlossenen Gerätetyp!</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="423"/>
        <source>Please press check for updates again.</source>
        <translation>Bitte erneut nach Updates suchen.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="433"/>
        <location filename="../src/orchestration/UpdateRun.cpp" line="827"/>
        <location filename="../src/orchestration/UpdateRun.cpp" line="830"/>
        <source>-------------------------</source>
        <translation>-------------------------</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="434"/>
        <source>Starting pre-checks. Please wait.</source>
        <translation>Vorabprüfungen werden gestartet. Bitte warten.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="441"/>
        <location filename="../src/orchestration/UpdateRun.cpp" line="446"/>
        <source>Nrfutil not found.</source>
        <translation>nrfutil nicht gefunden.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="442"/>
        <source>Please reinstall this updater and try again.</source>
        <translation>Bitte dieses Update-Programm neu installieren und es erneut versuchen.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="443"/>
        <source>If this issue persists please email corvellian.</source>
        <translation>Besteht das Problem weiterhin, bitte Corvellian eine E-Mail schreiben.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="448"/>
        <source>Pre-checks passed! Continuing...</source>
        <translation>Vorabprüfungen bestanden! Es geht weiter …</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="471"/>
        <source>Another Corvellian Updater (process %1) is updating this device. Wait for it to finish, then try again.</source>
        <translation>Ein anderer Corvellian Updater (Prozess %1) aktualisiert gerade dieses Gerät. Warten, bis er fertig ist, dann erneut versuchen.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="475"/>
        <source>Another Corvellian Updater is updating this device. Wait for it to finish, then try again.</source>
        <translation>Ein anderer Corvellian Updater aktualisiert gerade dieses Gerät. Warten, bis er fertig ist, dann erneut versuchen.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="495"/>
        <source>Error downloading firmware image. Ensure you are connected to the internet and try again.</source>
        <translation>Fehler beim Herunterladen des Firmware-Abbilds. Bitte die Internetverbindung prüfen und erneut versuchen.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="498"/>
        <source>Error downloading firmware image: %1. Check the connection and press Update to try again.</source>
        <translation>Fehler beim Herunterladen des Firmware-Abbilds: %1. Die Verbindung prüfen und für einen neuen Versuch auf „Aktualisieren“ klicken.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="504"/>
        <source>Error downloading firmware image: %1. Press Update again in a few minutes.</source>
        <translation>Fehler beim Herunterladen des Firmware-Abbilds: %1. In einigen Minuten erneut auf „Aktualisieren“ klicken.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="510"/>
        <source>Error downloading firmware image: %1. Then press Update again.</source>
        <translation>Fehler beim Herunterladen des Firmware-Abbilds: %1. Danach erneut auf „Aktualisieren“ klicken.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="514"/>
        <source>Error downloading firmware image: %1. Press Update to try again; if it persists, save the log and send it to support.</source>
        <translation>Fehler beim Herunterladen des Firmware-Abbilds: %1. Für einen neuen Versuch auf „Aktualisieren“ klicken; tritt der Fehler weiter auf, das Protokoll speichern und an den Support senden.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="531"/>
        <location filename="../src/orchestration/UpdateRun.cpp" line="660"/>
        <source>Signature checked: key %1.</source>
        <translation>Signatur geprüft: Schlüssel %1.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="536"/>
        <source>The store gives no checksum for %1, so its content could not be checked after the download (only its length).</source>
        <translation>Der Firmware-Speicher nennt keine Prüfsumme für %1, daher konnte sein Inhalt nach dem Download nicht geprüft werden (nur seine Länge).</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="581"/>
        <source>Error getting firmware update image (zero length path)</source>
        <translation>Fehler beim Abrufen des Firmware-Abbilds (Pfad der Länge null)</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="603"/>
        <source>The image file could not be copied for flashing: %1.</source>
        <translation>Die Abbilddatei konnte nicht zum Flashen kopiert werden: %1.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="621"/>
        <source>Local image %1, SHA-256 %2.</source>
        <translation>Lokales Abbild %1, SHA-256 %2.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="635"/>
        <source>Update stopped: the firmware image was not flashed because %1. The device was not changed. Press Update to try again; if it persists, save the log and send it to support.</source>
        <translation>Aktualisierung angehalten: Das Firmware-Abbild wurde nicht geflasht, weil gilt: %1. Das Gerät wurde nicht verändert. Für einen neuen Versuch auf „Aktualisieren“ klicken; tritt der Fehler weiter auf, das Protokoll speichern und an den Support senden.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="674"/>
        <source>The image %1 is not signed by a trusted key; flashing it as confirmed.</source>
        <translation>Das Abbild %1 ist nicht mit einem vertrauenswürdigen Schlüssel signiert; es wird wie bestätigt geflasht.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="680"/>
        <source>Update stopped: the image %1 is not signed by a trusted key and flashing it was not confirmed. The device was not changed.</source>
        <translation>Aktualisierung angehalten: Das Abbild %1 ist nicht mit einem vertrauenswürdigen Schlüssel signiert, und das Flashen wurde nicht bestätigt. Das Gerät wurde nicht verändert.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="715"/>
        <source>Timeout waiting for DFU boot.  Please reset device and try again.</source>
        <translation>Zeitüberschreitung beim Warten auf den DFU-Start. Bitte das Gerät zurücksetzen und erneut versuchen.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="752"/>
        <source>Error: Unable to connnect to DFU enabled device. Please try again.</source>
        <translation>Fehler: Keine Verbindung zum Gerät im DFU-Modus möglich. Bitte erneut versuchen.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="757"/>
        <source>Connection established. Device will show as DFU</source>
        <translation>Verbindung hergestellt. Das Gerät wird als DFU angezeigt</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="763"/>
        <source>Update stopped before flashing: the device in update mode at %1 was not confirmed. If it is yours, press Update again; otherwise unplug it and plug your device in again.</source>
        <translation>Update vor dem Schreiben angehalten: Das Gerät im Update-Modus an %1 wurde nicht bestätigt. Ist es Ihres, erneut auf „Aktualisieren“ klicken; andernfalls es abziehen und das eigene Gerät wieder einstecken.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="828"/>
        <source>Updating.</source>
        <translation>Wird aktualisiert.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="828"/>
        <source>This may take a minute.</source>
        <translation>Das kann eine Minute dauern.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="829"/>
        <source>Please wait and do not unplug your device!</source>
        <translation>Bitte warten und das Gerät nicht abziehen!</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="851"/>
        <source>Failed to run the updater executable: %1</source>
        <translation>Das Update-Programm konnte nicht ausgeführt werden: %1</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="858"/>
        <source>Update successfully complete!</source>
        <translation>Update erfolgreich abgeschlossen!</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="859"/>
        <source>Device will automatically reconnect in a few seconds.</source>
        <translation>Das Gerät verbindet sich in wenigen Sekunden automatisch wieder.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="865"/>
        <source>Update failed: nrfutil was stopped before it finished.</source>
        <translation>Update fehlgeschlagen: nrfutil wurde beendet, bevor es fertig war.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="869"/>
        <source>Update failed: nrfutil crashed.</source>
        <translation>Update fehlgeschlagen: nrfutil ist abgestürzt.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="871"/>
        <source>Update failed: nrfutil exited with status %1.</source>
        <translation>Update fehlgeschlagen: nrfutil wurde mit Status %1 beendet.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="878"/>
        <source> The device is still in update mode. Press Update to try again.</source>
        <translation> Das Gerät ist noch im Update-Modus. Für einen neuen Versuch auf „Aktualisieren“ klicken.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="885"/>
        <source> Reconnect your device and press Update again.</source>
        <translation> Das Gerät wieder anschließen und erneut auf „Aktualisieren“ klicken.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="898"/>
        <source>Warning: the device did not come back within %1 seconds. Unplug it, plug it in again and check its firmware version.</source>
        <translation>Warnung: Das Gerät hat sich nicht innerhalb von %1 Sekunden zurückgemeldet. Es abziehen, wieder einstecken und seine Firmware-Version prüfen.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="943"/>
        <source>The %1 came back with firmware %2. The local image&apos;s version is not known, so the update could not be verified.</source>
        <translation>%1 hat sich mit Firmware %2 zurückgemeldet. Die Version des lokalen Abbilds ist nicht bekannt, daher ließ sich das Update nicht überprüfen.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="954"/>
        <source>Verified as far as the device tells: the %1 now runs firmware %2 (it reports no more than that of %3).</source>
        <translation>Überprüft, soweit das Gerät es angibt: %1 läuft jetzt mit Firmware %2 (es meldet nur diesen Teil von %3).</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="958"/>
        <source>Verified: the %1 now runs firmware %2.</source>
        <translation>Überprüft: %1 läuft jetzt mit Firmware %2.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="964"/>
        <source>The %1 came back with firmware %2; the image flashed carries no version to compare it with.</source>
        <translation>%1 hat sich mit Firmware %2 zurückgemeldet; das geschriebene Abbild trägt keine Version, mit der sie sich vergleichen ließe.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/UpdateRun.cpp" line="976"/>
        <source>Warning: the device came back with firmware %1, not %2. Press Update to try again; if it persists, save the log and send it to support.</source>
        <translation>Warnung: Das Gerät hat sich mit Firmware %1 zurückgemeldet, nicht mit %2. Für einen neuen Versuch auf „Aktualisieren“ klicken; tritt der Fehler weiter auf, das Protokoll speichern und an den Support senden.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/ToolChecks.cpp" line="12"/>
        <source>If this problem persists please contact Corvellian.</source>
        <translation>Besteht das Problem weiterhin, bitte Corvellian kontaktieren.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/ToolChecks.cpp" line="114"/>
        <source>(more output from nrfutil in the diagnostic lines)</source>
        <translation>(weitere Ausgabe von nrfutil in den Diagnosezeilen)</translation>
    </message>
    <message>
        <location filename="../src/orchestration/DeviceSession.cpp" line="565"/>
        <source>The update report was not sent to the store (%1); it will be sent later.</source>
        <translation>Der Update-Bericht wurde nicht an den Firmware-Speicher gesendet (%1); er wird später gesendet.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/ToolChecks.cpp" line="150"/>
        <source>Error: nrfutil not found</source>
        <translation>Fehler: nrfutil nicht gefunden</translation>
    </message>
    <message>
        <location filename="../src/orchestration/ToolChecks.cpp" line="151"/>
        <source>Please reinstall corvellian updater and try again</source>
        <translation>Bitte Corvellian Updater neu installieren und erneut versuchen</translation>
    </message>
    <message>
        <location filename="../src/orchestration/ToolChecks.cpp" line="152"/>
        <source>If this error persists please contact corvellian</source>
        <translation>Besteht der Fehler weiterhin, bitte Corvellian kontaktieren</translation>
    </message>
    <message>
        <location filename="../src/orchestration/ToolChecks.cpp" line="161"/>
        <location filename="../src/orchestration/ToolChecks.cpp" line="166"/>
        <source>-----------------------------------------------------</source>
        <translation>-----------------------------------------------------</translation>
    </message>
    <message>
        <location filename="../src/orchestration/ToolChecks.cpp" line="162"/>
        <source>Rosetta 2 is required but could not be installed.</source>
        <translation>Rosetta 2 wird benötigt, konnte aber nicht installiert werden.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/ToolChecks.cpp" line="163"/>
        <source>Please try again or reinstall this updater.</source>
        <translation>Bitte erneut versuchen oder dieses Update-Programm neu installieren.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/ToolChecks.cpp" line="164"/>
        <source>If this issue persists please contact corvellian.</source>
        <translation>Besteht das Problem weiterhin, bitte Corvellian kontaktieren.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/ToolChecks.cpp" line="171"/>
        <source>Failed to run dfu: %1</source>
        <translation>dfu konnte nicht ausgeführt werden: %1</translation>
    </message>
    <message>
        <location filename="../src/orchestration/ToolChecks.cpp" line="176"/>
        <source>Installing nrf5sdk-tools.</source>
        <translation>nrf5sdk-tools wird installiert.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/ToolChecks.cpp" line="181"/>
        <source>Error: Cant call nrfutil dfu</source>
        <translation>Fehler: nrfutil dfu kann nicht aufgerufen werden</translation>
    </message>
    <message>
        <location filename="../src/orchestration/ToolChecks.cpp" line="182"/>
        <location filename="../src/orchestration/ToolChecks.cpp" line="247"/>
        <location filename="../src/orchestration/ToolChecks.cpp" line="270"/>
        <source>Output log:</source>
        <translation>Ausgabeprotokoll:</translation>
    </message>
    <message>
        <location filename="../src/orchestration/ToolChecks.cpp" line="209"/>
        <source>Installing Rosetta2 from Apple.</source>
        <translation>Rosetta 2 wird von Apple installiert.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/ToolChecks.cpp" line="222"/>
        <source>Rosetta2 installed successfully. Continuing, please wait.</source>
        <translation>Rosetta 2 erfolgreich installiert. Es geht weiter, bitte warten.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/ToolChecks.cpp" line="233"/>
        <source>Failed to install: %1</source>
        <translation>Installation fehlgeschlagen: %1</translation>
    </message>
    <message>
        <location filename="../src/orchestration/ToolChecks.cpp" line="238"/>
        <source>Checking installation.</source>
        <translation>Installation wird geprüft.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/ToolChecks.cpp" line="245"/>
        <source>Error: Installation failed.</source>
        <translation>Fehler: Installation fehlgeschlagen.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/ToolChecks.cpp" line="256"/>
        <source>Failed to run nrfutil dfu: %1</source>
        <translation>nrfutil dfu konnte nicht ausgeführt werden: %1</translation>
    </message>
    <message>
        <location filename="../src/orchestration/ToolChecks.cpp" line="260"/>
        <source>Error: nrfutil command `dfu` not found even after installation.</source>
        <translation>Fehler: nrfutil-Befehl `dfu` auch nach der Installation nicht gefunden.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/ToolChecks.cpp" line="267"/>
        <source>Error: Nrfutil dfu command not callable.</source>
        <translation>Fehler: Der Befehl nrfutil dfu kann nicht aufgerufen werden.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/LocalImage.cpp" line="328"/>
        <source>Image refused: %1 cannot be read.</source>
        <translation>Abbild abgelehnt: %1 kann nicht gelesen werden.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/LocalImage.cpp" line="332"/>
        <source>Image refused: %1 is larger than %2 MB.</source>
        <translation>Abbild abgelehnt: %1 ist größer als %2 MB.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/LocalImage.cpp" line="335"/>
        <source>Image refused: %1 is not a zip file, so it is not a firmware package.</source>
        <translation>Abbild abgelehnt: %1 ist keine ZIP-Datei und damit kein Firmware-Paket.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/LocalImage.cpp" line="340"/>
        <source>Image refused: %1 holds more than %2 files.</source>
        <translation>Abbild abgelehnt: %1 enthält mehr als %2 Dateien.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/LocalImage.cpp" line="344"/>
        <source>Image refused: %1 holds a file that would be unpacked outside the package (%2).</source>
        <translation>Abbild abgelehnt: %1 enthält eine Datei, die außerhalb des Pakets entpackt würde (%2).</translation>
    </message>
    <message>
        <location filename="../src/orchestration/LocalImage.cpp" line="349"/>
        <source>Image refused: %1 would unpack to more than %2 MB.</source>
        <translation>Abbild abgelehnt: %1 würde entpackt mehr als %2 MB ergeben.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/LocalImage.cpp" line="354"/>
        <source>Image refused: %1 holds a file name longer than %2 bytes.</source>
        <translation>Abbild abgelehnt: %1 enthält einen Dateinamen, der länger als %2 Bytes ist.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/LocalImage.cpp" line="359"/>
        <source>Image refused: %1 holds a link or special file (%2), which a firmware package never does.</source>
        <translation>Abbild abgelehnt: %1 enthält eine Verknüpfung oder Sonderdatei (%2), was ein Firmware-Paket nie tut.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/LocalImage.cpp" line="365"/>
        <source>Image refused: the manifest.json of %1 names no firmware image that the package holds, so it cannot be flashed.</source>
        <translation>Abbild abgelehnt: Die manifest.json von %1 nennt kein Firmware-Abbild, das das Paket enthält, daher kann es nicht geflasht werden.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/LocalImage.cpp" line="371"/>
        <source>Image refused: %1 has no manifest.json, so it is not a firmware package.</source>
        <translation>Abbild abgelehnt: %1 enthält keine manifest.json und ist damit kein Firmware-Paket.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/LocalImage.cpp" line="377"/>
        <source>Image refused: %1 is damaged and cannot be read back intact.</source>
        <translation>Abbild abgelehnt: %1 ist beschädigt und lässt sich nicht unversehrt lesen.</translation>
    </message>
    <message>
        <location filename="../src/orchestration/LocalImage.cpp" line="381"/>
        <source> The device was not changed.</source>
        <translation> Das Gerät wurde nicht verändert.</translation>
    </message>
</context>
</TS>

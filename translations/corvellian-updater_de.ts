<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>ConnectionBadge</name>
    <message>
        <source>Connected</source>
        <translation>Verbunden</translation>
    </message>
    <message>
        <source>Disconnected</source>
        <translation>Getrennt</translation>
    </message>
    <message>
        <source>Connection: %1</source>
        <translation>Verbindung: %1</translation>
    </message>
</context>
<context>
    <name>ContentView</name>
    <message>
        <source>Downloading</source>
        <translation>Wird heruntergeladen</translation>
    </message>
    <message>
        <source>Waiting for the bootloader</source>
        <translation>Warten auf den Bootloader</translation>
    </message>
    <message>
        <source>Flashing</source>
        <translation>Firmware wird geschrieben</translation>
    </message>
    <message>
        <source>Verifying</source>
        <translation>Wird überprüft</translation>
    </message>
    <message>
        <source>%1: %2</source>
        <translation>%1: %2</translation>
    </message>
    <message>
        <source>Corvellian Updater - Version %1</source>
        <translation>Corvellian Updater – Version %1</translation>
    </message>
    <message>
        <source>Unknown</source>
        <translation>Unbekannt</translation>
    </message>
    <message>
        <source>current</source>
        <translation>aktuell</translation>
    </message>
    <message>
        <source>recommended</source>
        <translation>empfohlen</translation>
    </message>
    <message>
        <source>beta</source>
        <translation>Beta</translation>
    </message>
    <message>
        <source>internal</source>
        <translation>intern</translation>
    </message>
    <message>
        <source>Firmware updated</source>
        <translation>Firmware aktualisiert</translation>
    </message>
    <message>
        <source>Firmware update: check the device</source>
        <translation>Firmware-Update: Bitte das Gerät prüfen</translation>
    </message>
    <message>
        <source>Firmware update did not finish</source>
        <translation>Firmware-Update nicht abgeschlossen</translation>
    </message>
    <message>
        <source>See the messages in Corvellian Updater.</source>
        <translation>Details stehen in den Meldungen von Corvellian Updater.</translation>
    </message>
    <message>
        <source>Copy</source>
        <translation>Kopieren</translation>
    </message>
    <message>
        <source>Update</source>
        <translation>Aktualisieren</translation>
    </message>
    <message>
        <source>A device in update mode was found. Which device is it?</source>
        <translation>Ein Gerät im Update-Modus wurde gefunden. Um welches Gerät handelt es sich?</translation>
    </message>
    <message>
        <source>Save Log…</source>
        <translation>Protokoll speichern …</translation>
    </message>
    <message>
        <source>Device details</source>
        <translation>Gerätedetails</translation>
    </message>
    <message>
        <source>Connection</source>
        <translation>Verbindung</translation>
    </message>
    <message>
        <source>Device</source>
        <translation>Gerät</translation>
    </message>
    <message>
        <source>Serial number</source>
        <translation>Seriennummer</translation>
    </message>
    <message>
        <source>Firmware version</source>
        <translation>Firmware-Version</translation>
    </message>
    <message>
        <source>Copy serial number</source>
        <translation>Seriennummer kopieren</translation>
    </message>
    <message>
        <source>Messages</source>
        <translation>Meldungen</translation>
    </message>
    <message>
        <source>Corvellian logo</source>
        <translation>Corvellian-Logo</translation>
    </message>
    <message>
        <source>Firmware version to install</source>
        <translation>Zu installierende Firmware-Version</translation>
    </message>
    <message>
        <source>Update firmware to the chosen version</source>
        <translation>Firmware auf die gewählte Version aktualisieren</translation>
    </message>
    <message>
        <source>Update progress</source>
        <translation>Update-Fortschritt</translation>
    </message>
    <message>
        <source>Choose…</source>
        <translation>Auswählen …</translation>
    </message>
    <message>
        <source>Device in update mode</source>
        <translation>Gerät im Update-Modus</translation>
    </message>
    <message>
        <source>Save the messages and diagnostics to a file for support</source>
        <translation>Meldungen und Diagnosedaten für den Support in eine Datei speichern</translation>
    </message>
    <message>
        <source>Save log</source>
        <translation>Protokoll speichern</translation>
    </message>
    <message>
        <source>Save Log</source>
        <translation>Protokoll speichern</translation>
    </message>
    <message>
        <source>Log files (*.log);;All files (*)</source>
        <translation>Protokolldateien (*.log);;Alle Dateien (*)</translation>
    </message>
    <message>
        <source>The log could not be saved to %1 (%2). Choose another folder and try again.</source>
        <translation>Das Protokoll konnte nicht unter %1 gespeichert werden (%2). Bitte einen anderen Ordner wählen und erneut versuchen.</translation>
    </message>
    <message>
        <source>A device was found but cannot be opened: permission denied. Install Corvellian Updater&apos;s udev rule (70-corvellian-updater.rules) or add your user to the dialout group and log in again, then unplug the device and plug it in again.</source>
        <translation>Ein Gerät wurde gefunden, kann aber nicht geöffnet werden: Zugriff verweigert. Die udev-Regel von Corvellian Updater (70-corvellian-updater.rules) installieren oder den Benutzer zur Gruppe dialout hinzufügen und neu anmelden, dann das Gerät abziehen und wieder einstecken.</translation>
    </message>
    <message>
        <source>Plug in your Corvellian or Tessaline with a USB data cable.</source>
        <translation>Corvellian oder Tessaline mit einem USB-Datenkabel anschließen.</translation>
    </message>
    <message>
        <source>A device in update mode was found at %1. Is it your %2? Its firmware will be replaced.</source>
        <translation>An %1 wurde ein Gerät im Update-Modus gefunden. Ist es Ihr %2? Seine Firmware wird ersetzt.</translation>
    </message>
</context>
<context>
    <name>Corvellian_UpdaterApp</name>
    <message>
        <source>File</source>
        <translation>Datei</translation>
    </message>
    <message>
        <source>Save Log…</source>
        <translation>Protokoll speichern …</translation>
    </message>
    <message>
        <source>History…</source>
        <translation>Verlauf …</translation>
    </message>
    <message>
        <source>Update in progress</source>
        <translation>Update läuft</translation>
    </message>
    <message>
        <source>The device is being updated. Quitting now stops the update and can leave the device in update mode; Corvellian Updater finds it there the next time it starts. Quit anyway?</source>
        <translation>Das Gerät wird gerade aktualisiert. Wenn Sie jetzt beenden, wird das Update abgebrochen und das Gerät kann im Update-Modus bleiben; Corvellian Updater findet es dort beim nächsten Start. Trotzdem beenden?</translation>
    </message>
    <message>
        <source>Log saved to %1</source>
        <translation>Protokoll gespeichert unter %1</translation>
    </message>
    <message>
        <source>Developer</source>
        <translation>Entwickler</translation>
    </message>
    <message>
        <source>Toggle Dev Mode</source>
        <translation>Entwicklermodus umschalten</translation>
    </message>
</context>
<context>
    <name>DesktopNotifier</name>
    <message>
        <source>Corvellian Updater</source>
        <translation>Corvellian Updater</translation>
    </message>
</context>
<context>
    <name>DevModeView</name>
    <message>
        <source>Enable Dev Mode</source>
        <translation>Entwicklermodus an</translation>
    </message>
    <message>
        <source>Disable Dev Mode</source>
        <translation>Entwicklermodus aus</translation>
    </message>
    <message>
        <source>Enter Password</source>
        <translation>Passwort eingeben</translation>
    </message>
    <message>
        <source>Developer mode password</source>
        <translation>Passwort für den Entwicklermodus</translation>
    </message>
    <message>
        <source>Enable developer mode</source>
        <translation>Entwicklermodus einschalten</translation>
    </message>
    <message>
        <source>Disable developer mode</source>
        <translation>Entwicklermodus ausschalten</translation>
    </message>
    <message>
        <source>Dev Mode already Enabled</source>
        <translation>Entwicklermodus ist bereits an</translation>
    </message>
    <message>
        <source>Wrong Password</source>
        <translation>Falsches Passwort</translation>
    </message>
    <message>
        <source>Dev Mode Enabled</source>
        <translation>Entwicklermodus eingeschaltet</translation>
    </message>
    <message>
        <source>Dev Mode Disabled</source>
        <translation>Entwicklermodus ausgeschaltet</translation>
    </message>
</context>
<context>
    <name>DeviceName</name>
    <message>
        <source>Disconnected</source>
        <translation>Nicht verbunden</translation>
    </message>
    <message>
        <source>Corvellian</source>
        <translation>Corvellian</translation>
    </message>
    <message>
        <source>Tessaline</source>
        <translation>Tessaline</translation>
    </message>
    <message>
        <source>DFU</source>
        <translation>DFU (Bootloader)</translation>
    </message>
</context>
<context>
    <name>HistoryView</name>
    <message>
        <source>Verified</source>
        <translation>Bestätigt</translation>
    </message>
    <message>
        <source>Other version read back</source>
        <translation>Andere Version zurückgelesen</translation>
    </message>
    <message>
        <source>Did not come back</source>
        <translation>Nicht zurückgekehrt</translation>
    </message>
    <message>
        <source>Failed</source>
        <translation>Fehlgeschlagen</translation>
    </message>
    <message>
        <source>Left in update mode</source>
        <translation>Im Update-Modus belassen</translation>
    </message>
    <message>
        <source>Stopped</source>
        <translation>Abgebrochen</translation>
    </message>
    <message>
        <source>Update History</source>
        <translation>Update-Verlauf</translation>
    </message>
    <message>
        <source>Serial number:</source>
        <translation>Seriennummer:</translation>
    </message>
    <message>
        <source>Filter by serial number</source>
        <translation>Nach Seriennummer filtern</translation>
    </message>
    <message>
        <source>Updates, newest first</source>
        <translation>Updates, neueste zuerst</translation>
    </message>
    <message>
        <source>Time</source>
        <translation>Zeit</translation>
    </message>
    <message>
        <source>Station</source>
        <translation>Station</translation>
    </message>
    <message>
        <source>App version</source>
        <translation>App-Version</translation>
    </message>
    <message>
        <source>Type</source>
        <translation>Typ</translation>
    </message>
    <message>
        <source>Serial number</source>
        <translation>Seriennummer</translation>
    </message>
    <message>
        <source>Before</source>
        <translation>Vorher</translation>
    </message>
    <message>
        <source>Target</source>
        <translation>Ziel</translation>
    </message>
    <message>
        <source>Read back</source>
        <translation>Zurückgelesen</translation>
    </message>
    <message>
        <source>Outcome</source>
        <translation>Ergebnis</translation>
    </message>
    <message>
        <source>Cause</source>
        <translation>Ursache</translation>
    </message>
    <message>
        <source>Duration</source>
        <translation>Dauer</translation>
    </message>
    <message>
        <source>Image</source>
        <translation>Image</translation>
    </message>
    <message>
        <source>%1 s</source>
        <translation>%1 s</translation>
    </message>
    <message>
        <source>Copy</source>
        <translation>Kopieren</translation>
    </message>
    <message>
        <source>Copy the selected updates</source>
        <translation>Die ausgewählten Updates kopieren</translation>
    </message>
    <message>
        <source>No update has been run on this computer yet.</source>
        <translation>Auf diesem Computer wurde noch kein Update ausgeführt.</translation>
    </message>
</context>
</TS>

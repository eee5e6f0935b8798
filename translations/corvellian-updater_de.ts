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
        <source>A device in update mode was found at %1. Is it your %2? Its firmware will be replaced.</source>
        <translation>An %1 wurde ein Gerät im Update-Modus gefunden. Ist es Ihr %2? Seine Firmware wird ersetzt.</translation>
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
    <name>Messages</name>
    <message>
        <source>Found a %1 on %2 but cannot open it: permission denied. Install Corvellian Updater&apos;s udev rule (70-corvellian-updater.rules) or add your user to the dialout group and log in again, then unplug the device and plug it in again.</source>
        <translation>%1 an %2 gefunden, kann aber nicht geöffnet werden: Zugriff verweigert. Die udev-Regel von Corvellian Updater (70-corvellian-updater.rules) installieren oder den Benutzer zur Gruppe dialout hinzufügen und neu anmelden, dann das Gerät abziehen und wieder einstecken.</translation>
    </message>
    <message>
        <source>----------------------------------</source>
        <translation>----------------------------------</translation>
    </message>
    <message>
        <source>Please plug in a device.</source>
        <translation>Bitte ein Gerät anschließen.</translation>
    </message>
    <message>
        <source>Ensure you are using a USB-A to USB-C cable to connect your device.</source>
        <translation>Zum Anschließen des Geräts ein Kabel von USB-A auf USB-C verwenden.</translation>
    </message>
    <message>
        <source>If your Mac only has USB-C ports then a USB-C to USB-A adaptor is required.</source>
        <translation>Hat Ihr Mac nur USB-C-Anschlüsse, ist ein Adapter von USB-C auf USB-A nötig.</translation>
    </message>
    <message>
        <source>Fetching files.</source>
        <translation>Dateien werden abgerufen.</translation>
    </message>
    <message>
        <source>Dev mode ON.</source>
        <translation>Entwicklermodus AN.</translation>
    </message>
    <message>
        <source>Could not list the firmware images: %1. Check the internet connection and the settings, then unplug the device and plug it in again.</source>
        <translation>Die Firmware-Abbilder konnten nicht aufgelistet werden: %1. Internetverbindung und Einstellungen prüfen, dann das Gerät abziehen und wieder einstecken.</translation>
    </message>
    <message>
        <source>Latest release version = %1</source>
        <translation>Neueste veröffentlichte Version = %1</translation>
    </message>
    <message>
        <source>	The device is in update mode. Choose the firmware and press Update.</source>
        <translation>	Das Gerät ist im Update-Modus. Firmware wählen und auf „Aktualisieren“ klicken.</translation>
    </message>
    <message>
        <source>	The device was changed during the check; this result is not for it.</source>
        <translation>	Das Gerät wurde während der Prüfung gewechselt; dieses Ergebnis gilt nicht für das jetzige Gerät.</translation>
    </message>
    <message>
        <source>	Could not read the device&apos;s firmware version, so it is not known whether it is up to date. Unplug the device, plug it in again and wait for its version to show.</source>
        <translation>	Die Firmware-Version des Geräts konnte nicht gelesen werden, daher ist unbekannt, ob es aktuell ist. Das Gerät abziehen, wieder einstecken und warten, bis seine Version angezeigt wird.</translation>
    </message>
    <message>
        <source>	Update available!</source>
        <translation>	Update verfügbar!</translation>
    </message>
    <message>
        <source>	Device already up to date!</source>
        <translation>	Das Gerät ist bereits aktuell!</translation>
    </message>
    <message>
        <source>	No newer release was found, but not every image could be listed: %1. Unplug the device and plug it in again to check again.</source>
        <translation>	Es wurde keine neuere Version gefunden, aber nicht alle Abbilder konnten aufgelistet werden: %1. Zum erneuten Prüfen das Gerät abziehen und wieder einstecken.</translation>
    </message>
    <message>
        <source>Found a device in update mode. Choose which device it is (Corvellian or Tessaline), then press Update.</source>
        <translation>Ein Gerät im Update-Modus wurde gefunden. Auswählen, um welches Gerät es sich handelt (Corvellian oder Tessaline), dann auf „Aktualisieren“ klicken.</translation>
    </message>
    <message>
        <source>Found the %1%2 in update mode: its update to firmware %3 did not finish. Press Update to finish it.</source>
        <translation>%1%2 im Update-Modus gefunden: Das Update auf Firmware %3 wurde nicht abgeschlossen. Zum Abschließen auf „Aktualisieren“ klicken.</translation>
    </message>
    <message>
        <source>Update failed: nrfutil did not finish within %1 minute and was stopped.</source>
        <translation>Update fehlgeschlagen: nrfutil war nach %1 Minute nicht fertig und wurde beendet.</translation>
    </message>
    <message>
        <source>Update failed: nrfutil did not finish within %1 minutes and was stopped.</source>
        <translation>Update fehlgeschlagen: nrfutil war nach %1 Minuten nicht fertig und wurde beendet.</translation>
    </message>
    <message>
        <source>Update failed: nrfutil did not finish within %1 seconds and was stopped.</source>
        <translation>Update fehlgeschlagen: nrfutil war nach %1 Sekunden nicht fertig und wurde beendet.</translation>
    </message>
    <message>
        <source>Update stopped. The device was not changed.</source>
        <translation>Update angehalten. Das Gerät wurde nicht verändert.</translation>
    </message>
    <message>
        <source>Update stopped. The device is in update mode: run the update again to finish it.</source>
        <translation>Update angehalten. Das Gerät ist im Update-Modus: Zum Abschließen das Update erneut ausführen.</translation>
    </message>
    <message>
        <source>No device plugged in!</source>
        <translation>Kein Gerät angeschlossen!</translation>
    </message>
    <message>
        <source>Error finding selected version</source>
        <translation>Die gewählte Version wurde nicht gefunden</translation>
    </message>
    <message>
        <source>Choose which device is in update mode (Corvellian or Tessaline), then press Update.</source>
        <translation>Auswählen, welches Gerät im Update-Modus ist (Corvellian oder Tessaline), dann auf „Aktualisieren“ klicken.</translation>
    </message>
    <message>
        <source>--------------------</source>
        <translation>--------------------</translation>
    </message>
    <message>
        <source>Selected firmware and plugged in device type do not match!</source>
        <translation>Die gewählte Firmware passt nicht zum angeschlossenen Gerätetyp!</translation>
    </message>
    <message>
        <source>Please press check for updates again.</source>
        <translation>Bitte erneut nach Updates suchen.</translation>
    </message>
    <message>
        <source>-------------------------</source>
        <translation>-------------------------</translation>
    </message>
    <message>
        <source>Starting pre-checks. Please wait.</source>
        <translation>Vorabprüfungen werden gestartet. Bitte warten.</translation>
    </message>
    <message>
        <source>Nrfutil not found.</source>
        <translation>nrfutil nicht gefunden.</translation>
    </message>
    <message>
        <source>Please reinstall this updater and try again.</source>
        <translation>Bitte dieses Update-Programm neu installieren und es erneut versuchen.</translation>
    </message>
    <message>
        <source>If this issue persists please email corvellian.</source>
        <translation>Besteht das Problem weiterhin, bitte Corvellian eine E-Mail schreiben.</translation>
    </message>
    <message>
        <source>Pre-checks passed! Continuing...</source>
        <translation>Vorabprüfungen bestanden! Es geht weiter …</translation>
    </message>
    <message>
        <source>Another Corvellian Updater (process %1) is updating this device. Wait for it to finish, then try again.</source>
        <translation>Ein anderer Corvellian Updater (Prozess %1) aktualisiert gerade dieses Gerät. Warten, bis er fertig ist, dann erneut versuchen.</translation>
    </message>
    <message>
        <source>Another Corvellian Updater is updating this device. Wait for it to finish, then try again.</source>
        <translation>Ein anderer Corvellian Updater aktualisiert gerade dieses Gerät. Warten, bis er fertig ist, dann erneut versuchen.</translation>
    </message>
    <message>
        <source>Error downloading firmware image. Ensure you are connected to the internet and try again.</source>
        <translation>Fehler beim Herunterladen des Firmware-Abbilds. Bitte die Internetverbindung prüfen und erneut versuchen.</translation>
    </message>
    <message>
        <source>Error downloading firmware image: %1. Check the connection and press Update to try again.</source>
        <translation>Fehler beim Herunterladen des Firmware-Abbilds: %1. Die Verbindung prüfen und für einen neuen Versuch auf „Aktualisieren“ klicken.</translation>
    </message>
    <message>
        <source>Error downloading firmware image: %1. Press Update again in a few minutes.</source>
        <translation>Fehler beim Herunterladen des Firmware-Abbilds: %1. In einigen Minuten erneut auf „Aktualisieren“ klicken.</translation>
    </message>
    <message>
        <source>Error downloading firmware image: %1. Then press Update again.</source>
        <translation>Fehler beim Herunterladen des Firmware-Abbilds: %1. Danach erneut auf „Aktualisieren“ klicken.</translation>
    </message>
    <message>
        <source>Error downloading firmware image: %1. Press Update to try again; if it persists, save the log and send it to support.</source>
        <translation>Fehler beim Herunterladen des Firmware-Abbilds: %1. Für einen neuen Versuch auf „Aktualisieren“ klicken; tritt der Fehler weiter auf, das Protokoll speichern und an den Support senden.</translation>
    </message>
    <message>
        <source>Error getting firmware update image (zero length path)</source>
        <translation>Fehler beim Abrufen des Firmware-Abbilds (Pfad der Länge null)</translation>
    </message>
    <message>
        <source>Timeout waiting for DFU boot.  Please reset device and try again.</source>
        <translation>Zeitüberschreitung beim Warten auf den DFU-Start. Bitte das Gerät zurücksetzen und erneut versuchen.</translation>
    </message>
    <message>
        <source>Error: Unable to connnect to DFU enabled device. Please try again.</source>
        <translation>Fehler: Keine Verbindung zum Gerät im DFU-Modus möglich. Bitte erneut versuchen.</translation>
    </message>
    <message>
        <source>Connection established. Device will show as DFU</source>
        <translation>Verbindung hergestellt. Das Gerät wird als DFU angezeigt</translation>
    </message>
    <message>
        <source>Update stopped before flashing: the device in update mode at %1 was not confirmed. If it is yours, press Update again; otherwise unplug it and plug your device in again.</source>
        <translation>Update vor dem Schreiben angehalten: Das Gerät im Update-Modus an %1 wurde nicht bestätigt. Ist es Ihres, erneut auf „Aktualisieren“ klicken; andernfalls es abziehen und das eigene Gerät wieder einstecken.</translation>
    </message>
    <message>
        <source>Updating.</source>
        <translation>Wird aktualisiert.</translation>
    </message>
    <message>
        <source>This may take a minute.</source>
        <translation>Das kann eine Minute dauern.</translation>
    </message>
    <message>
        <source>Please wait and do not unplug your device!</source>
        <translation>Bitte warten und das Gerät nicht abziehen!</translation>
    </message>
    <message>
        <source>Failed to run the updater executable: %1</source>
        <translation>Das Update-Programm konnte nicht ausgeführt werden: %1</translation>
    </message>
    <message>
        <source>Update successfully complete!</source>
        <translation>Update erfolgreich abgeschlossen!</translation>
    </message>
    <message>
        <source>Device will automatically reconnect in a few seconds.</source>
        <translation>Das Gerät verbindet sich in wenigen Sekunden automatisch wieder.</translation>
    </message>
    <message>
        <source>Update failed: nrfutil was stopped before it finished.</source>
        <translation>Update fehlgeschlagen: nrfutil wurde beendet, bevor es fertig war.</translation>
    </message>
    <message>
        <source>Update failed: nrfutil crashed.</source>
        <translation>Update fehlgeschlagen: nrfutil ist abgestürzt.</translation>
    </message>
    <message>
        <source>Update failed: nrfutil exited with status %1.</source>
        <translation>Update fehlgeschlagen: nrfutil wurde mit Status %1 beendet.</translation>
    </message>
    <message>
        <source> The device is still in update mode. Press Update to try again.</source>
        <translation> Das Gerät ist noch im Update-Modus. Für einen neuen Versuch auf „Aktualisieren“ klicken.</translation>
    </message>
    <message>
        <source> Reconnect your device and press Update again.</source>
        <translation> Das Gerät wieder anschließen und erneut auf „Aktualisieren“ klicken.</translation>
    </message>
    <message>
        <source>Warning: the device did not come back within %1 seconds. Unplug it, plug it in again and check its firmware version.</source>
        <translation>Warnung: Das Gerät hat sich nicht innerhalb von %1 Sekunden zurückgemeldet. Es abziehen, wieder einstecken und seine Firmware-Version prüfen.</translation>
    </message>
    <message>
        <source>Verified as far as the device tells: the %1 now runs firmware %2 (it reports no more than that of %3).</source>
        <translation>Überprüft, soweit das Gerät es angibt: %1 läuft jetzt mit Firmware %2 (es meldet nur diesen Teil von %3).</translation>
    </message>
    <message>
        <source>Verified: the %1 now runs firmware %2.</source>
        <translation>Überprüft: %1 läuft jetzt mit Firmware %2.</translation>
    </message>
    <message>
        <source>The %1 came back with firmware %2; the image flashed carries no version to compare it with.</source>
        <translation>%1 hat sich mit Firmware %2 zurückgemeldet; das geschriebene Abbild trägt keine Version, mit der sie sich vergleichen ließe.</translation>
    </message>
    <message>
        <source>Warning: the device came back with firmware %1, not %2. Press Update to try again; if it persists, save the log and send it to support.</source>
        <translation>Warnung: Das Gerät hat sich mit Firmware %1 zurückgemeldet, nicht mit %2. Für einen neuen Versuch auf „Aktualisieren“ klicken; tritt der Fehler weiter auf, das Protokoll speichern und an den Support senden.</translation>
    </message>
    <message>
        <source>If this problem persists please contact Corvellian.</source>
        <translation>Besteht das Problem weiterhin, bitte Corvellian kontaktieren.</translation>
    </message>
    <message>
        <source>(more output from nrfutil in the diagnostic lines)</source>
        <translation>(weitere Ausgabe von nrfutil in den Diagnosezeilen)</translation>
    </message>
    <message>
        <source>Error: nrfutil not found</source>
        <translation>Fehler: nrfutil nicht gefunden</translation>
    </message>
    <message>
        <source>Please reinstall corvellian updater and try again</source>
        <translation>Bitte Corvellian Updater neu installieren und erneut versuchen</translation>
    </message>
    <message>
        <source>If this error persists please contact corvellian</source>
        <translation>Besteht der Fehler weiterhin, bitte Corvellian kontaktieren</translation>
    </message>
    <message>
        <source>-----------------------------------------------------</source>
        <translation>-----------------------------------------------------</translation>
    </message>
    <message>
        <source>Rosetta 2 is required but could not be installed.</source>
        <translation>Rosetta 2 wird benötigt, konnte aber nicht installiert werden.</translation>
    </message>
    <message>
        <source>Please try again or reinstall this updater.</source>
        <translation>Bitte erneut versuchen oder dieses Update-Programm neu installieren.</translation>
    </message>
    <message>
        <source>If this issue persists please contact corvellian.</source>
        <translation>Besteht das Problem weiterhin, bitte Corvellian kontaktieren.</translation>
    </message>
    <message>
        <source>Failed to run dfu: %1</source>
        <translation>dfu konnte nicht ausgeführt werden: %1</translation>
    </message>
    <message>
        <source>Installing nrf5sdk-tools.</source>
        <translation>nrf5sdk-tools wird installiert.</translation>
    </message>
    <message>
        <source>Error: Cant call nrfutil dfu</source>
        <translation>Fehler: nrfutil dfu kann nicht aufgerufen werden</translation>
    </message>
    <message>
        <source>Output log:</source>
        <translation>Ausgabeprotokoll:</translation>
    </message>
    <message>
        <source>Installing Rosetta2 from Apple.</source>
        <translation>Rosetta 2 wird von Apple installiert.</translation>
    </message>
    <message>
        <source>Rosetta2 installed successfully. Continuing, please wait.</source>
        <translation>Rosetta 2 erfolgreich installiert. Es geht weiter, bitte warten.</translation>
    </message>
    <message>
        <source>Failed to install: %1</source>
        <translation>Installation fehlgeschlagen: %1</translation>
    </message>
    <message>
        <source>Checking installation.</source>
        <translation>Installation wird geprüft.</translation>
    </message>
    <message>
        <source>Error: Installation failed.</source>
        <translation>Fehler: Installation fehlgeschlagen.</translation>
    </message>
    <message>
        <source>Failed to run nrfutil dfu: %1</source>
        <translation>nrfutil dfu konnte nicht ausgeführt werden: %1</translation>
    </message>
    <message>
        <source>Error: nrfutil command `dfu` not found even after installation.</source>
        <translation>Fehler: nrfutil-Befehl `dfu` auch nach der Installation nicht gefunden.</translation>
    </message>
    <message>
        <source>Error: Nrfutil dfu command not callable.</source>
        <translation>Fehler: Der Befehl nrfutil dfu kann nicht aufgerufen werden.</translation>
    </message>
    <message>
        <source>The update report was not sent to the store (%1); it will be sent later.</source>
        <translation>Der Update-Bericht wurde nicht an den Firmware-Speicher gesendet (%1); er wird später gesendet.</translation>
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

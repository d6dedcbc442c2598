// For end-to-end tests of the real executable: when QDT_AUTOMATION_STATE names a file, the program
// writes what a player would see there ten times a second (texts, enabled and checked states,
// screen positions of the buttons, the open message box), so a test can drive it with real mouse
// clicks and check the outcome. Without the variable nothing happens.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

class QJsonObject;
class QMainWindow;

class AutomationHook : public QObject
{
    Q_OBJECT

public:
    // Starts reporting when the environment asks for it; otherwise does nothing and returns null.
    // The hook belongs to the window; one made without a window (for the messages before it) is
    // the caller's, and reports the open message box only.
    static AutomationHook* installIfRequested(QMainWindow* window);

private:
    AutomationHook(QMainWindow* window, QString path);
    void write();
    void describeWindow(QJsonObject& state, QJsonObject& widgets) const;

    QMainWindow* window_;
    QString path_;
    QTimer timer_;
    QByteArray last_;
};

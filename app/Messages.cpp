/*
 * Each box lives on the stack and blocks its caller in exec() until the player closes it. The text
 * is logged before that, so the run log has it even while the box is still open.
 */
#include "app/Messages.h"

#include <QMessageBox>
#include <QPushButton>

#include "app/RunLog.h"

void showMessage(const QString& text, const QString& title)
{
    runlog::write(QStringLiteral("message shown: ") + text);
    QMessageBox box;
    box.setText(text);
    if (!title.isEmpty())
        box.setWindowTitle(title);
    box.exec();
}

bool askQuestion(const QString& text, const QString& title, const QString& accept,
                 const QString& reject)
{
    runlog::write(QStringLiteral("question shown: ") + text);
    QMessageBox box;
    box.setText(text);
    if (!title.isEmpty())
        box.setWindowTitle(title);
    QPushButton* yes = box.addButton(accept, QMessageBox::AcceptRole);
    QPushButton* no = box.addButton(reject, QMessageBox::RejectRole);
    box.setDefaultButton(yes);
    box.setEscapeButton(no);
    box.exec();
    // With buttons of its own the box's exec() result is opaque, so the clicked button is compared
    // instead; Esc counts as a click on `no`.
    const bool taken = box.clickedButton() == yes;
    runlog::write(QStringLiteral("answered: ") + (taken ? accept : reject));
    return taken;
}

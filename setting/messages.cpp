#include "messages.h"

#include <QApplication>

#include "datastore.h"

namespace kestrins {

namespace {

MessageHandler& Handler() {
    static MessageHandler handler;
    return handler;
}

QuestionHandler& Questions() {
    static QuestionHandler handler;
    return handler;
}

}  // namespace

void ShowMessage(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                 const QString& text) {
    if (Handler()) {
        Handler()(parent, icon, title, text);
        return;
    }
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);  // names and refusals are shown as typed
    box.exec();
}

void SetMessageHandler(MessageHandler handler) {
    Handler() = std::move(handler);
}

bool AskYesNo(QWidget* parent, const QString& title, const QString& text) {
    if (Questions()) return Questions()(parent, title, text);
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void SetQuestionHandler(QuestionHandler handler) {
    Questions() = std::move(handler);
}

void ShowWarning(QWidget* parent, const QString& text) {
    ShowMessage(parent, QMessageBox::Warning, QStringLiteral("Warning"), text);
}

void ShowDatabaseError(QWidget* parent, const QString& text) {
    ShowMessage(parent, QMessageBox::Critical, QStringLiteral("Database Error"), text);
}

void ShowError(QWidget* parent, const QString& text) {
    ShowMessage(parent, QMessageBox::Critical, QStringLiteral("Error"), text);
}

void InstallQueryFailureHandler() {
    SetQueryFailureHandler([](const QString& sql, const QString&) {
        ShowMessage(QApplication::activeWindow(), QMessageBox::NoIcon,
                    QString::fromLatin1(kProgramTitle), sql);
    });
}

}  // namespace kestrins

#pragma once
// The real console window on a fresh database in a throw-away home directory. Message boxes
// are taken by the fixture (title, icon, text) instead of waiting for a click, and questions
// are answered with m_answer (Yes unless a test says otherwise).

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>

#include "datastore.h"
#include "frmsetting.h"
#include "messages.h"

inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QStringList& l, std::ostream* os) {
    *os << '[' << l.join(QStringLiteral(" | ")).toStdString() << ']';
}

namespace kestrins::test {

struct Message {
    QMessageBox::Icon icon;
    QString title;
    QString text;
};

class ConsoleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_home.isValid());
        setenv("KESTRINS_HOME", m_home.path().toLocal8Bit().constData(), 1);
        StoreOptions options;
        options.path = m_home.filePath(QStringLiteral("data.mdb"));
        options.create = true;
        DataStore::Open(options);
        SetMessageHandler(
            [this](QWidget*, QMessageBox::Icon icon, const QString& title, const QString& text) {
                m_messages.push_back({icon, title, text});
            });
        SetQuestionHandler([this](QWidget*, const QString&, const QString& text) {
            m_questions.push_back(text);
            return m_answer;
        });
    }

    void TearDown() override {
        m_window.reset();
        SetMessageHandler({});
        SetQuestionHandler({});
        if (DataStoreIsOpen()) CloseDataStore();
        unsetenv("KESTRINS_HOME");
    }

    // Runs statements on the database before the window opens (groups, members, ...).
    void Seed(std::initializer_list<const char*> statements) {
        StoreOptions options;
        options.path = m_home.filePath(QStringLiteral("data.mdb"));
        auto store = DataStore::Open(options);
        for (const char* sql : statements)
            ASSERT_NO_THROW(store->ExecuteSql(QString::fromUtf8(sql))) << sql;
    }

    // Opens the window as the program does and waits until it has the focus.
    void OpenWindow() {
        m_window = std::make_unique<frmSetting>();
        m_window->Load();
        m_window->show();
        Activate(m_window.get());
    }

    // (A dialog counts as active for QTest as soon as its parent window is; the keys go to
    // the application's active window, so wait for that.)
    static void Activate(QWidget* window) {
        window->activateWindow();
        QElapsedTimer timer;
        timer.start();
        while (QApplication::activeWindow() != window && timer.elapsed() < 5000) {
            window->activateWindow();
            QTest::qWait(10);
        }
        ASSERT_EQ(QApplication::activeWindow(), window);
    }

    template <typename T>
    T* Find(const char* name, QObject* in = nullptr) const {
        T* found = (in ? in : m_window.get())->findChild<T*>(QLatin1String(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QTreeWidget* List(const char* name) const { return Find<QTreeWidget>(name); }

    // Column `column` of every entry of a list.
    static QStringList Texts(const QTreeWidget* list, int column = 0) {
        QStringList texts;
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            texts << list->topLevelItem(i)->text(column);
        return texts;
    }

    // Selects exactly the entries at `rows` (the first becomes the current one).
    static void Select(QTreeWidget* list, std::initializer_list<int> rows) {
        list->clearSelection();
        bool first = true;
        for (int row : rows) {
            QTreeWidgetItem* item = list->topLevelItem(row);
            if (first) list->setCurrentItem(item);
            item->setSelected(true);
            first = false;
        }
    }

    void Trigger(const char* action) { Find<QAction>(action)->trigger(); }

    // The dialog that a menu item opened.
    template <typename T>
    T* OpenDialog(const char* action) {
        Trigger(action);
        auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
        EXPECT_NE(dialog, nullptr) << action;
        if (dialog) Activate(dialog);
        return dialog;
    }

    static void Type(QWidget* dialog, const QString& box, const QString& text) {
        auto* edit = dialog->findChild<QLineEdit*>(box);
        ASSERT_NE(edit, nullptr) << box.toStdString();
        edit->setText(text);
    }
    static void Click(QWidget* dialog, const char* button) {
        auto* b = dialog->findChild<QPushButton*>(QLatin1String(button));
        ASSERT_NE(b, nullptr) << button;
        QTest::mouseClick(b, Qt::LeftButton);
    }
    static QString FocusName(QWidget* dialog) {
        QWidget* focus = dialog->focusWidget();
        return focus ? focus->objectName() : QString();
    }

    // Clicks the save button of a dialog whose input is refused, starting from the Exit button
    // so that the focus has to be put back: one warning `warning`, the focus on the box
    // `focus`, and the dialog still open.
    void ExpectRefused(QWidget* dialog, const QString& warning, const char* focus) {
        m_messages.clear();
        dialog->findChild<QPushButton*>(QStringLiteral("cmdExit"))->setFocus();
        Click(dialog, "cmdAdd");
        ASSERT_EQ(m_messages.size(), 1u);
        EXPECT_EQ(m_messages[0].title, "Warning");
        EXPECT_EQ(m_messages[0].icon, QMessageBox::Warning);
        EXPECT_EQ(m_messages[0].text, warning);
        EXPECT_EQ(FocusName(dialog), focus);
        EXPECT_TRUE(dialog->isVisible());
    }

    // Removing the first entry of `list` with `action` asks first: No keeps it (`stored`
    // still counts one), Yes takes it from the store and the list, and `action` is disabled
    // with nothing left to remove.
    void ExpectRemovedAfterAsking(QTreeWidget* list, const char* action,
                                  const std::function<size_t()>& stored) {
        m_answer = false;
        Select(list, {0});
        Trigger(action);
        EXPECT_EQ(stored(), 1u);
        m_answer = true;
        Trigger(action);
        EXPECT_EQ(stored(), 0u);
        EXPECT_EQ(list->topLevelItemCount(), 0);
        EXPECT_FALSE(Find<QAction>(action)->isEnabled());
    }

    // Clicks Add in a dialog whose input is refused: one warning that starts with `warning`,
    // the focus on the box `focus`, and the dialog still open.
    void ExpectAddRefused(QWidget* dialog, const QString& warning, const char* focus) {
        m_messages.clear();
        Click(dialog, "cmdAdd");
        ASSERT_EQ(m_messages.size(), 1u);
        EXPECT_EQ(m_messages[0].title, "Warning");
        EXPECT_TRUE(m_messages[0].text.startsWith(warning)) << m_messages[0].text.toStdString();
        EXPECT_EQ(FocusName(dialog), focus);
        EXPECT_TRUE(dialog->isVisible());
    }

    // One column of a query on the window's database, row by row.
    static QStringList Query(const QString& sql, const QString& column) {
        QStringList values;
        auto records = OpenRecords(sql);
        for (; !records->Eof(); records->MoveNext()) values << records->Text(column);
        return values;
    }

    QString LastText() const { return m_messages.empty() ? QString() : m_messages.back().text; }

    QTemporaryDir m_home;
    std::unique_ptr<frmSetting> m_window;
    std::vector<Message> m_messages;
    QStringList m_questions;  // the questions asked, in order
    bool m_answer = true;     // Yes
};

}  // namespace kestrins::test

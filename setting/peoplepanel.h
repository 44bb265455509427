#pragma once
// The People view: every person with their contact points, what names them (the levels of
// groups, the rotations and the schedules) and their notification rules, and the contact
// points of the one selected. People are added (a name and an SMS number), renamed and
// removed here, contact points of every kind added and removed, and the rules edited in their
// written form ("sms 0, call 2, email 0"); what the roster refuses (a number taken, a person
// still paged, a rule without its contact point) is shown as it says it. The lists are read again
// whenever the view is shown.

#include <QWidget>

class QAction;
class QMenu;
class QTreeWidget;

namespace kestrins {

class PeoplePanel : public QWidget {
    Q_OBJECT
  public:
    explicit PeoplePanel(QWidget* parent = nullptr);

    // Reads the people again; the person of id `select` (else the one selected) stays current.
    void Refresh(qint64 select = 0);

    void mnuPersonAdd_Click();
    void mnuPersonRename_Click();
    void mnuPersonRemove_Click();
    void mnuPersonRules_Click();
    void mnuContactAdd_Click();
    void mnuContactRemove_Click();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    qint64 SelectedPerson() const;
    void ShowContacts();
    void UpdateActions();

    QTreeWidget* m_lsvPeople = nullptr;
    QTreeWidget* m_lsvContacts = nullptr;
    QMenu* m_mnuPeople = nullptr;
    QMenu* m_mnuContacts = nullptr;
    QAction* m_mnuPersonRename = nullptr;
    QAction* m_mnuPersonRemove = nullptr;
    QAction* m_mnuPersonRules = nullptr;
    QAction* m_mnuContactAdd = nullptr;
    QAction* m_mnuContactRemove = nullptr;
};

}  // namespace kestrins

/*
 * Lists the people on the left and the contact points of the selected one on the right, and turns
 * the menu items of both lists into roster changes. Refresh reads the roster and leaves in each
 * row what the rest of the view needs: the id and contact points as item data, the name and rules
 * as column text. Selecting a person runs ShowContacts and UpdateActions, which work from those
 * rows without reading the roster again. The handlers take the id from the selected row, open a
 * dialog or ask first, make the change through ChangeRoster and call Refresh only when it
 * succeeded.
 */
#include "peoplepanel.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <map>

#include "consoledata.h"
#include "formparts.h"
#include "groupdialogs.h"
#include "messages.h"
#include "oncalldialogs.h"
#include "oncalltext.h"
#include "reportlist.h"

namespace kestrins {

namespace {

// Used on two columns of a person's row: column 0 holds the id, column 1 the contact points. Item
// data is kept per column, so one role serves for both.
constexpr int kIdRole = Qt::UserRole;

// What names each person: "OPS/1" for a level, "rotation night", "schedule ops-week".
std::map<qint64, QStringList> NamedBy(Roster& r, const std::vector<PersonEntry>& people) {
    std::map<qint64, QStringList> named;
    // Keeps a name from being listed twice: someone in three rules of ops-week gets "schedule
    // ops-week" once. The first mention decides the place in the list.
    const auto add = [&named](qint64 id, const QString& what) {
        if (!named[id].contains(what)) named[id] << what;
    };
    for (const PersonEntry& person : people)
        for (const QString& level : r.LevelsOf(person.id)) add(person.id, level);
    // Only targets that are a person count here: level 1 of group OPS adds "OPS/1". A level aimed
    // at a rotation or schedule is not followed to the people behind it.
    for (const GroupEntry& group : r.Groups())
        for (const auto& [level, targets] : r.LevelTargets(group.code))
            for (const LevelTarget& target : targets)
                if (target.kind == QLatin1String(kTargetPerson))
                    add(target.id, QStringLiteral("%1/%2").arg(group.code).arg(level));
    for (const RotationEntry& rotation : r.Rotations())
        for (qint64 id : rotation.people) add(id, QStringLiteral("rotation ") + rotation.name);
    // A rule without a person of its own is passed over, so someone who serves a schedule only
    // through a rotation is listed under the rotation.
    for (const ScheduleEntry& schedule : r.Schedules())
        for (const ScheduleRule& rule : schedule.rules)
            if (rule.person) add(*rule.person, QStringLiteral("schedule ") + schedule.name);
    return named;
}

// Joins kind and value in the stored order, as in "sms 100, call 200"; a person without contact
// points gives an empty text.
QString ContactsText(const PersonEntry& person) {
    QStringList values;
    for (const ContactPoint& contact : person.contacts)
        values << contact.kind + QLatin1Char(' ') + contact.value;
    return values.join(QStringLiteral(", "));
}

}  // namespace

// The order matters: lists, then menus with their items, then the layout, because
// AddListWithButtons makes buttons only for the items a menu already holds. UpdateActions comes
// last, since it uses every action stored before it.
PeoplePanel::PeoplePanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("picPeople"));
    m_lsvPeople = NewReportList(
        this, "lsvPeople",
        {QStringLiteral("Id"), QStringLiteral("Name"), QStringLiteral("Contact points"),
         QStringLiteral("Named by"), QStringLiteral("Rules")});
    m_lsvPeople->header()->resizeSection(0, 50);
    m_lsvPeople->header()->resizeSection(1, 140);
    m_lsvPeople->header()->resizeSection(2, 220);
    m_lsvPeople->header()->resizeSection(3, 140);
    m_lsvContacts =
        NewReportList(this, "lsvContacts", {QStringLiteral("Kind"), QStringLiteral("Contact")});
    m_lsvContacts->header()->resizeSection(0, 50);
    // The contact points are refilled first: that drops the selection in their list, on which the
    // Remove item depends when UpdateActions looks at it.
    connect(m_lsvPeople, &QTreeWidget::itemSelectionChanged, this, [this] {
        ShowContacts();
        UpdateActions();
    });
    connect(m_lsvContacts, &QTreeWidget::itemSelectionChanged, this, &PeoplePanel::UpdateActions);
    // The item and column the signal carries are dropped; the handler goes by the selection.
    connect(m_lsvPeople, &QTreeWidget::itemDoubleClicked, this,
            &PeoplePanel::mnuPersonRename_Click);

    // Wraps a member function as the callable NewMenuItem takes. The pointer is captured by value,
    // since the items are triggered long after the constructor has returned.
    const auto item = [this](QMenu* menu, const char* name, const QString& caption,
                             void (PeoplePanel::*slot)()) {
        return NewMenuItem(menu, name, caption, [this, slot] { (this->*slot)(); });
    };
    m_mnuPeople = NewListMenu(m_lsvPeople, "mnuPeople", QStringLiteral("People"));
    // This action is not kept in a member, because adding needs no selection and the item is never
    // disabled.
    item(m_mnuPeople, "mnuPersonAdd", QStringLiteral("Add…"), &PeoplePanel::mnuPersonAdd_Click);
    m_mnuPersonRename = item(m_mnuPeople, "mnuPersonRename", QStringLiteral("Rename…"),
                             &PeoplePanel::mnuPersonRename_Click);
    m_mnuPersonRemove = item(m_mnuPeople, "mnuPersonRemove", QStringLiteral("Remove"),
                             &PeoplePanel::mnuPersonRemove_Click);
    m_mnuPersonRules = item(m_mnuPeople, "mnuPersonRules", QStringLiteral("Notification Rules…"),
                            &PeoplePanel::mnuPersonRules_Click);
    m_mnuContacts = NewListMenu(m_lsvContacts, "mnuContacts", QStringLiteral("Contact points"));
    m_mnuContactAdd = item(m_mnuContacts, "mnuContactAdd", QStringLiteral("Add…"),
                           &PeoplePanel::mnuContactAdd_Click);
    m_mnuContactRemove = item(m_mnuContacts, "mnuContactRemove", QStringLiteral("Remove"),
                              &PeoplePanel::mnuContactRemove_Click);

    auto* people = new QVBoxLayout;
    AddListWithButtons(people, m_lsvPeople, m_mnuPeople,
                       QStringLiteral("People: who levels, rotations and schedules page"));
    auto* contacts = new QVBoxLayout;
    AddListWithButtons(
        contacts, m_lsvContacts, m_mnuContacts,
        QStringLiteral("Contact points, in order: a level pages the first SMS number"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(people, 3);
    layout->addLayout(contacts, 1);
    UpdateActions();
}

void PeoplePanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    Refresh();
}

// Gives 0 when nobody is selected, which the callers take as "no person"; a real id must therefore
// not be 0.
qint64 PeoplePanel::SelectedPerson() const {
    const QTreeWidgetItem* selected = SelectedItem(m_lsvPeople);
    return selected ? selected->data(0, kIdRole).toLongLong() : 0;
}

void PeoplePanel::Refresh(qint64 select) {
    // Has to be read before the list is cleared, which loses the selection.
    if (select == 0) select = SelectedPerson();
    std::vector<PersonEntry> people;
    std::map<qint64, QStringList> named;
    // The people and what names them are read in the same call, so the columns of a row belong
    // together.
    ReadRoster([&](Roster& r) {
        people = r.People();
        named = NamedBy(r, people);
    });
    {
        // Holds back the selection signal while the rows are replaced; otherwise ShowContacts and
        // UpdateActions would run on a half-filled list. The blocker ends with this block, and
        // both are then called once by hand.
        const QSignalBlocker quiet(m_lsvPeople);
        m_lsvPeople->clear();
        for (const PersonEntry& person : people) {
            auto* entry = new QTreeWidgetItem(
                m_lsvPeople,
                {QString::number(person.id), person.name, ContactsText(person),
                 named[person.id].join(QStringLiteral(", ")), NotificationRulesText(person.rules)});
            entry->setData(0, kIdRole, person.id);
            // The contact points go with the entry, for the list beside it.
            QVariantList contacts;
            // Each contact point becomes a pair of texts, kind then value, in the column order of
            // the contact list, so ShowContacts can make a row of it unchanged.
            for (const ContactPoint& contact : person.contacts)
                contacts << QStringList{contact.kind, contact.value};
            entry->setData(1, kIdRole, contacts);
            if (person.id == select) {
                // SelectedItem accepts only an entry that is both current and selected, so both
                // are set.
                m_lsvPeople->setCurrentItem(entry);
                entry->setSelected(true);
            }
        }
    }
    ShowContacts();
    UpdateActions();
}

// Fills the list from the data Refresh stored in the person's row. With nobody selected it stays
// empty.
void PeoplePanel::ShowContacts() {
    m_lsvContacts->clear();
    if (const QTreeWidgetItem* person = SelectedItem(m_lsvPeople))
        for (const QVariant& contact : person->data(1, kIdRole).toList())
            new QTreeWidgetItem(m_lsvContacts, contact.toStringList());
}

void PeoplePanel::UpdateActions() {
    const bool person = SelectedItem(m_lsvPeople) != nullptr;
    m_mnuPersonRename->setEnabled(person);
    m_mnuPersonRemove->setEnabled(person);
    m_mnuPersonRules->setEnabled(person);
    m_mnuContactAdd->setEnabled(person);
    // The last contact point stays (the roster says so, should it be asked).
    m_mnuContactRemove->setEnabled(person && SelectedItem(m_lsvContacts) != nullptr);
}

void PeoplePanel::mnuPersonAdd_Click() {
    auto* dialog = new frmPersonAdd(this);
    dialog->SetSaveHandler([this](const QString& name, const ContactPoint& contact) {
        qint64 id = 0;
        // AddPerson hands the new id back through the pointer, and Refresh uses it to select the
        // person just added. The dialog gets the outcome either way; after a refusal the list is
        // left as it was.
        const SaveOutcome outcome =
            ChangeRoster([&](Roster& r) { return r.AddPerson(name, {contact}, &id); });
        if (outcome.Ok()) Refresh(id);
        return outcome;
    });
    OpenModal(dialog);
}

void PeoplePanel::mnuPersonRename_Click() {
    const QTreeWidgetItem* selected = SelectedItem(m_lsvPeople);
    if (!selected) return;
    const qint64 id = SelectedPerson();
    auto* dialog = new frmPrompt(this, QStringLiteral("Rename"), QStringLiteral("&Name"), "txtName",
                                 selected->text(1), QStringLiteral("Save"));
    // The id is captured by value, so the name goes to the person for whom the dialog was opened,
    // even if the selection has changed since.
    dialog->SetSaveHandler([this, id](const QString& name) {
        const SaveOutcome outcome =
            ChangeRoster([&](Roster& r) { return r.RenamePerson(id, name); });
        if (outcome.Ok()) Refresh(id);
        return outcome;
    });
    OpenModal(dialog);
}

void PeoplePanel::mnuPersonRemove_Click() {
    const QTreeWidgetItem* selected = SelectedItem(m_lsvPeople);
    if (!selected) return;
    // A person without a name is asked about by number: id 7 gives "#7", taken from the text of
    // column 0.
    const QString who =
        selected->text(1).isEmpty() ? QStringLiteral("#") + selected->text(0) : selected->text(1);
    if (!AskYesNo(this, QStringLiteral("Remove"),
                  QStringLiteral("Remove %1 and their contact points?").arg(who)))
        return;
    const qint64 id = SelectedPerson();
    if (!ReportOutcome(this, ChangeRoster([&](Roster& r) { return r.RemovePerson(id); }),
                       QString()))
        return;
    // The removed person's row is still selected at this point, so Refresh looks for an id that no
    // new row has; nobody is selected afterwards and the contact list is empty.
    Refresh();
}

void PeoplePanel::mnuPersonRules_Click() {
    const QTreeWidgetItem* selected = SelectedItem(m_lsvPeople);
    if (!selected) return;
    const qint64 id = SelectedPerson();
    // The prompt starts with the text of the Rules column, so what NotificationRulesText writes
    // there has to be a form that ParseNotificationRules can read back.
    auto* dialog =
        new frmPrompt(this, QStringLiteral("Notification Rules"), QStringLiteral("&Rules"),
                      "txtRules", selected->text(4), QStringLiteral("Save"));
    dialog->SetSaveHandler([this, id](const QString& text) {
        const ParsedRules rules = ParseNotificationRules(text);
        // Text that cannot be parsed is answered with the parser's refusal, before the roster is
        // touched.
        if (!rules.Ok()) return rules.refusal;
        const SaveOutcome outcome =
            ChangeRoster([&](Roster& r) { return r.SetNotificationRules(id, rules.rules); });
        if (outcome.Ok()) Refresh(id);
        return outcome;
    });
    OpenModal(dialog);
}

void PeoplePanel::mnuContactAdd_Click() {
    const qint64 id = SelectedPerson();
    if (id == 0) return;
    auto* dialog = new frmContactAdd(this);
    dialog->SetSaveHandler([this, id](const ContactPoint& contact) {
        const SaveOutcome outcome =
            ChangeRoster([&](Roster& r) { return r.AddContact(id, contact); });
        if (outcome.Ok()) Refresh(id);
        return outcome;
    });
    OpenModal(dialog);
}

void PeoplePanel::mnuContactRemove_Click() {
    const qint64 id = SelectedPerson();
    const QTreeWidgetItem* contact = SelectedItem(m_lsvContacts);
    if (id == 0 || !contact) return;
    // The roster is told which contact point to remove by kind and value, not by position, so the
    // two columns must show the stored texts unchanged.
    const ContactPoint point{contact->text(0), contact->text(1)};
    if (!AskYesNo(this, QStringLiteral("Remove"),
                  QStringLiteral("Remove the contact point %1?").arg(point.value)))
        return;
    if (!ReportOutcome(this, ChangeRoster([&](Roster& r) { return r.RemoveContact(id, point); }),
                       QString()))
        return;
    // Passing the id keeps the person selected, so the shortened contact list is shown at once.
    Refresh(id);
}

}  // namespace kestrins

/*
 * Runs the console's settings window: a tree on the left picks one of several panels, and the
 * toolbar, menus and double clicks act on the lists of groups, members and client addresses. Load
 * opens the data store and fills the lists; after that a change goes to the store first and
 * reaches a list only when the returned outcome is Ok. The toolbar follows the active list, which
 * depends on the visible panel and on which of the two group lists was used last. Unload stops the
 * status watcher and closes the store, once per Load.
 */
#include "frmsetting.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStatusBar>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "alertspanel.h"
#include "consoledata.h"
#include "datastore.h"
#include "formparts.h"
#include "groupdialogs.h"
#include "intakepanel.h"
#include "ipdialogs.h"
#include "messages.h"
#include "peoplepanel.h"
#include "reportlist.h"
#include "schedulespanel.h"
#include "serverstatus.h"

namespace kestrins {

namespace {

// The tree's nodes: text and key, tag.
struct Node {
    // trvMain_NodeClick picks the panel by comparing this text, so a name changed only here would
    // make its node leave the shown panel as it is. The order of the rows is the order in the
    // tree, and BuildTree opens the first one.
    const char* text;
    const char* tag;
};
constexpr Node kNodes[] = {
    {"Alert Groups", "group"},  {"Client IPs", "clientip"}, {"Response Time", "response"},
    {"Alerts", "alerts"},       {"Integrations", "intake"}, {"People", "people"},
    {"Schedules", "schedules"},
};

// How long the status bar shows a note such as "Response time saved".
constexpr int kNoteMs = 5000;

// "Add (Insert, Ctrl+N)": a button's tooltip names its keys.
QString WithKeys(const QString& text, const QAction* action) {
    QStringList keys;
    for (const QKeySequence& key : action->shortcuts())
        keys << key.toString(QKeySequence::NativeText);
    // An action without shortcuts gets its plain text, with no empty brackets behind it.
    return keys.isEmpty()
               ? text
               : text + QStringLiteral(" (") + keys.join(QStringLiteral(", ")) + QLatin1Char(')');
}

// A group's entry in the list: name, description, and its response time and repeat where
// they differ from the defaults (empty otherwise).
QStringList GroupTexts(const GroupEntry& group) {
    // The order must match the headers given to lsvGroup. Column 0 is also the key: the other
    // methods read a group's code back from it. A group with no response time and repeat 0 gets
    // two empty cells, while one with 5 and 2 shows "5" and "2".
    return {group.code, group.desc,
            group.responseTime ? QString::number(*group.responseTime) : QString(),
            group.repeat != 0 ? QString::number(group.repeat) : QString()};
}

// Rewrites the cells of an existing row, so the row stays selected and the members beside it stay
// listed after an edit.
void ShowGroup(QTreeWidgetItem* entry, const GroupEntry& group) {
    const QStringList texts = GroupTexts(group);
    for (int column = 0; column < texts.size(); ++column) entry->setText(column, texts[column]);
}

// Focus that comes and goes with the whole window (another program, a pop-up menu, a
// message box) is not the operator entering or leaving the box.
bool MovesWithinWindow(const QEvent* event) {
    // The cast holds only for FocusIn and FocusOut events, so the caller must check the type
    // first. Without this test, a switch to another program would count as leaving the box: a
    // half-typed 1 on the way to 15 would be saved as the response time.
    const auto reason = static_cast<const QFocusEvent*>(event)->reason();
    return reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason;
}

}  // namespace

frmSetting::frmSetting(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("frmSetting"));
    setWindowTitle(QStringLiteral("Setting"));

    m_trvMain = new QTreeWidget(this);
    m_trvMain->setObjectName(QStringLiteral("trvMain"));
    m_trvMain->setHeaderHidden(true);
    m_trvMain->setRootIsDecorated(false);
    m_trvMain->setFixedWidth(140);

    m_picGroup = NewPanel("picGroup");
    m_lsvGroup = NewList("lsvGroup", {QStringLiteral("Group Name"), QStringLiteral("Description"),
                                      QStringLiteral("Response (min)"), QStringLiteral("Repeat")});
    m_lsvMembers = NewList(
        "lsvMembers", {QStringLiteral("Lvl"), QStringLiteral("Mobile"), QStringLiteral("Name")});
    m_lsvGroup->setParent(m_picGroup);
    m_lsvMembers->setParent(m_picGroup);
    m_lsvGroup->header()->resizeSection(0, 120);
    m_lsvGroup->header()->resizeSection(1, 210);
    m_lsvGroup->header()->resizeSection(2, 100);
    m_lsvGroup->header()->resizeSection(3, 50);
    m_lsvMembers->header()->resizeSection(0, 40);
    m_lsvMembers->header()->resizeSection(1, 120);
    // The filter notes which of the two lists gets the focus, and ActiveList later relies on that
    // to aim the toolbar.
    m_lsvGroup->installEventFilter(this);
    m_lsvMembers->installEventFilter(this);
    auto* groupLayout = new QHBoxLayout(m_picGroup);
    groupLayout->setContentsMargins(0, 0, 0, 0);
    groupLayout->addWidget(m_lsvGroup, 3);
    groupLayout->addWidget(m_lsvMembers, 2);

    m_picIPAllowed = NewPanel("picIPAllowed");
    m_lsvIPAllowed = NewList(
        "lsvIPAllowed", {QStringLiteral("Address"), QStringLiteral("Name"), QStringLiteral("Token"),
                         QStringLiteral("Groups"), QStringLiteral("Alerts a minute")});
    m_lsvIPAllowed->header()->resizeSection(0, 200);
    m_lsvIPAllowed->header()->resizeSection(1, 150);
    m_lsvIPAllowed->header()->resizeSection(2, 60);
    m_lsvIPAllowed->header()->resizeSection(3, 200);
    m_lsvIPAllowed->setParent(m_picIPAllowed);
    auto* ipLayout = new QHBoxLayout(m_picIPAllowed);
    ipLayout->setContentsMargins(0, 0, 0, 0);
    ipLayout->addWidget(m_lsvIPAllowed);

    m_picResponse = NewPanel("picResponse");
    m_Label1 = new QLabel(QStringLiteral("Response Time"), m_picResponse);
    m_Label1->setObjectName(QStringLiteral("Label1"));
    m_txtResponseTime = new QLineEdit(m_picResponse);
    m_txtResponseTime->setObjectName(QStringLiteral("txtResponseTime"));
    // Three characters allow up to 999 minutes; the filter installed below also limits which keys
    // get through.
    m_txtResponseTime->setMaxLength(3);
    m_txtResponseTime->setFixedWidth(
        m_txtResponseTime->fontMetrics().horizontalAdvance(QStringLiteral("00000")) + 12);
    m_txtResponseTime->installEventFilter(this);
    m_Label1->setBuddy(m_txtResponseTime);
    m_Label2 = new QLabel(QStringLiteral("min(s)"), m_picResponse);
    m_Label2->setObjectName(QStringLiteral("Label2"));
    // A click does not take the focus from the box, so that leaving the box and the click
    // do not both save (and both warn).
    m_cmdSaveResponse = new QPushButton(QStringLiteral("Save"), m_picResponse);
    m_cmdSaveResponse->setObjectName(QStringLiteral("cmdSaveResponse"));
    m_cmdSaveResponse->setFocusPolicy(Qt::TabFocus);
    m_lblResponseNote =
        new QLabel(QStringLiteral("The minutes the alert server waits at each level of a "
                                  "group that has no response time of its own. The server "
                                  "uses a new value within a second. The value is also saved "
                                  "when you leave the box."),
                   m_picResponse);
    m_lblResponseNote->setObjectName(QStringLiteral("lblResponseNote"));
    m_lblResponseNote->setWordWrap(true);
    auto* responseRow = new QHBoxLayout;
    responseRow->addWidget(m_Label1);
    responseRow->addWidget(m_txtResponseTime);
    responseRow->addWidget(m_Label2);
    responseRow->addWidget(m_cmdSaveResponse);
    responseRow->addStretch();
    auto* responseLayout = new QVBoxLayout(m_picResponse);
    responseLayout->addLayout(responseRow);
    responseLayout->addWidget(m_lblResponseNote);
    responseLayout->addStretch();
    connect(m_cmdSaveResponse, &QPushButton::clicked, this, &frmSetting::cmdSaveResponse_Click);
    // Return reaches the box because UpdateActions disables Edit while this panel is shown. An
    // enabled Edit has Return among its shortcuts and would take the key before the box saw it.
    connect(m_txtResponseTime, &QLineEdit::returnPressed, this, &frmSetting::cmdSaveResponse_Click);

    m_picIntake = new IntakePanel(this);
    m_picAlerts = new AlertsPanel(this);
    m_picPeople = new PeoplePanel(this);
    m_picSchedules = new SchedulesPanel(this);

    m_cmdExit = new QPushButton(QStringLiteral("Exit"), this);
    m_cmdExit->setObjectName(QStringLiteral("cmdExit"));
    connect(m_cmdExit, &QPushButton::clicked, this, &QWidget::close);

    m_tlbMain = new QToolBar(QStringLiteral("Edit"), this);
    m_tlbMain->setObjectName(QStringLiteral("tlbMain"));
    m_tlbMain->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // Makes one toolbar action and ties it to a slot. The shortcuts are set here because
    // UpdateActions later reads them back from the action to build the tooltip.
    const auto newButton = [this](const char* name, const QString& caption, const char* icon,
                                  const QList<QKeySequence>& keys, void (frmSetting::*slot)()) {
        QAction* action = m_tlbMain->addAction(QIcon::fromTheme(QLatin1String(icon)), caption);
        action->setObjectName(QLatin1String(name));
        action->setShortcuts(keys);
        connect(action, &QAction::triggered, this, [this, slot] { (this->*slot)(); });
        return action;
    };
    m_tbrAdd = newButton("tbrAdd", QStringLiteral("Add"), "list-add",
                         {QKeySequence(Qt::Key_Insert), QKeySequence(Qt::CTRL | Qt::Key_N)},
                         &frmSetting::tbrAdd_Click);
    // These keys work in the whole window while the action is enabled, and a disabled action
    // leaves them to the focused widget. That is why UpdateActions has to run whenever the active
    // list or its selection changes.
    m_tbrEdit = newButton("tbrEdit", QStringLiteral("Edit"), "document-properties",
                          {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter),
                           QKeySequence(Qt::Key_F2), QKeySequence(Qt::CTRL | Qt::Key_E)},
                          &frmSetting::tbrEdit_Click);
    m_tbrDelete = newButton("tbrDelete", QStringLiteral("Delete"), "edit-delete",
                            {QKeySequence(Qt::Key_Delete)}, &frmSetting::tbrDelete_Click);

    m_staMain = new QStatusBar(this);
    m_staMain->setObjectName(QStringLiteral("staMain"));
    m_lblDatabase = new QLabel(m_staMain);
    m_lblDatabase->setObjectName(QStringLiteral("lblDatabase"));
    m_lblServer = new QLabel(m_staMain);
    m_lblServer->setObjectName(QStringLiteral("lblServer"));
    // The line tells what the server's status endpoint answered: never rendered as HTML.
    m_lblServer->setTextFormat(Qt::PlainText);
    // A temporary note from showMessage covers this label until it times out. The server line is
    // added as a permanent widget, so it stays visible beside the note.
    m_staMain->addWidget(m_lblDatabase, 1);
    m_staMain->addPermanentWidget(m_lblServer);
    // The watcher is only created and connected here; Load starts it once the endpoint has been
    // read, and Unload stops it.
    m_serverStatus = new ServerStatusWatcher(this);
    connect(m_serverStatus, &ServerStatusWatcher::lineChanged, m_lblServer, &QLabel::setText);

    auto* panels = new QVBoxLayout;
    panels->addWidget(m_picGroup);
    panels->addWidget(m_picIPAllowed);
    panels->addWidget(m_picIntake);
    panels->addWidget(m_picResponse);
    panels->addWidget(m_picAlerts);
    panels->addWidget(m_picPeople);
    panels->addWidget(m_picSchedules);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_cmdExit);
    panels->addLayout(buttons);
    auto* body = new QHBoxLayout;
    body->addWidget(m_trvMain);
    body->addLayout(panels, 1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_tlbMain);
    // The outer layout has no margins, so that the toolbar and the status bar reach the window's
    // edges. This extra widget gives the tree and the panels the usual margins of a layout of
    // their own.
    auto* margins = new QWidget(this);
    margins->setLayout(body);
    layout->addWidget(margins, 1);
    layout->addWidget(m_staMain);
    // Only the group panel stays visible, which matches the first node that BuildTree selects.
    // ActiveList goes by this visibility, so two panels shown at once would leave the toolbar
    // serving just the first one it tests.
    m_picIPAllowed->hide();
    m_picIntake->hide();
    m_picResponse->hide();
    m_picAlerts->hide();
    m_picPeople->hide();
    m_picSchedules->hide();

    m_mnuGroups = new QMenu(QStringLiteral("Group"), this);
    m_mnuGroups->setObjectName(QStringLiteral("mnuGroups"));
    NewItem(m_mnuGroups, "mnuMessageAdd", QStringLiteral("Add"), &frmSetting::mnuMessageAdd_Click);
    NewItem(m_mnuGroups, "mnuMessageEdit", QStringLiteral("Edit"),
            &frmSetting::mnuMessageEdit_Click);
    NewItem(m_mnuGroups, "mnuMessageDelete", QStringLiteral("Delete Selected"),
            &frmSetting::mnuMessageDelete_Click);
    m_mnuMembers = new QMenu(QStringLiteral("Members"), this);
    m_mnuMembers->setObjectName(QStringLiteral("mnuMembers"));
    NewItem(m_mnuMembers, "mnuMemberAdd", QStringLiteral("Add"), &frmSetting::mnuMemberAdd_Click);
    NewItem(m_mnuMembers, "mnuMemberEdit", QStringLiteral("Edit"),
            &frmSetting::mnuMemberEdit_Click);
    NewItem(m_mnuMembers, "mnuMemberDelete", QStringLiteral("Delete Selected"),
            &frmSetting::mnuMemberDelete_Click);
    m_mnuIPAllowed = new QMenu(QStringLiteral("IPAllowed"), this);
    m_mnuIPAllowed->setObjectName(QStringLiteral("mnuIPAllowed"));
    NewItem(m_mnuIPAllowed, "mnuIPAdd", QStringLiteral("Add"), &frmSetting::mnuIPAdd_Click);
    NewItem(m_mnuIPAllowed, "mnuIPEdit", QStringLiteral("Edit"), &frmSetting::mnuIPEdit_Click);
    NewItem(m_mnuIPAllowed, "mnuIPDelete", QStringLiteral("Delete"),
            &frmSetting::mnuIPDelete_Click);

    // Both signals lead to the same handler. The second one covers the arrow keys and the
    // selection made by BuildTree; a mouse click may fire both, which does no harm because showing
    // the same panel twice changes nothing.
    connect(m_trvMain, &QTreeWidget::itemClicked, this,
            [this](QTreeWidgetItem* node) { trvMain_NodeClick(node); });
    connect(m_trvMain, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* node) { trvMain_NodeClick(node); });

    // Edit and Delete depend on there being a selection, so a change in any of the three lists
    // refreshes the toolbar.
    for (QTreeWidget* list : {m_lsvGroup, m_lsvMembers, m_lsvIPAllowed})
        connect(list, &QTreeWidget::itemSelectionChanged, this, &frmSetting::UpdateActions);

    // A click on a group, or moving to it with the keys, shows its members.
    connect(m_lsvGroup, &QTreeWidget::itemClicked, this, [this] { PopulateMembers(); });
    connect(m_lsvGroup, &QTreeWidget::currentItemChanged, this, [this] { PopulateMembers(); });
    connect(m_lsvGroup, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (SelectedGroup()) mnuMessageEdit_Click();
    });
    connect(m_lsvMembers, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (SelectedMember()) mnuMemberEdit_Click();
    });

    connect(m_lsvGroup, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // The right-clicked list becomes the active one before the menu opens, so the toolbar and
        // the menu speak of the same kind of entry.
        m_membersActive = false;
        UpdateActions();
        PopUp(m_mnuGroups, m_lsvGroup, at);
    });
    connect(m_lsvMembers, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        m_membersActive = true;
        UpdateActions();
        // With no groups listed there is nothing a member could belong to, so the menu is not
        // offered at all.
        if (m_lsvGroup->topLevelItemCount() > 0) PopUp(m_mnuMembers, m_lsvMembers, at);
    });
    connect(m_lsvIPAllowed, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { PopUp(m_mnuIPAllowed, m_lsvIPAllowed, at); });

    // Needs the lists, the panels and the three actions, so it comes after all of them have been
    // made.
    UpdateActions();
    resize(980, 480);
}

frmSetting::~frmSetting() {
    // Covers a window that is destroyed without having been closed. After a normal close this does
    // nothing, because Unload has already cleared m_loaded. The watcher is a child object and
    // still exists here, since QObject deletes the children later.
    Unload();
}

QWidget* frmSetting::NewPanel(const char* name) {
    auto* panel = new QWidget(this);
    panel->setObjectName(QLatin1String(name));
    return panel;
}

QTreeWidget* frmSetting::NewList(const char* name, const QStringList& headers) {
    QTreeWidget* list = NewReportList(this, name, headers);
    // Several rows can be selected together, which the delete methods support; the edit methods
    // take a single row through SelectedEntry. The custom menu policy below makes the list emit
    // the signal that the constructor answers with a menu.
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    return list;
}

QAction* frmSetting::NewItem(QMenu* menu, const char* name, const QString& caption,
                             void (frmSetting::*slot)()) {
    QAction* action = menu->addAction(caption);
    action->setObjectName(QLatin1String(name));
    connect(action, &QAction::triggered, this, [this, slot] { (this->*slot)(); });
    return action;
}

// Must run before the window is used, as the lists are empty until then. The store has to be open
// before its path, the response time, the groups and the clients are read. m_loaded is set
// straight after opening, so an exception in a later step still lets Unload close the store, while
// a failed opening leaves nothing to close.
void frmSetting::Load() {
    InstallQueryFailureHandler();
    BuildTree();
    OpenDataStore();
    m_loaded = true;
    // The store's own name for itself carries no password.
    m_lblDatabase->setText(QStringLiteral("Database: ") + Store().Path());
    m_txtResponseTime->setText(QString::number(ReadResponseTime()));
    PopulateGroups();
    PopulateIPs();
    const StatusEndpoint endpoint = ConfiguredStatusEndpoint();
    m_lblServer->setToolTip(endpoint.url.isEmpty()
                                ? QStringLiteral("The alert server's status endpoint")
                                : QStringLiteral("Asked every few seconds: ") +
                                      endpoint.url.toString());
    m_serverStatus->Start(endpoint);
}

void frmSetting::BuildTree() {
    m_trvMain->clear();
    for (const Node& node : kNodes) {
        auto* item = new QTreeWidgetItem(m_trvMain, {QLatin1String(node.text)});
        item->setData(0, Qt::UserRole, QLatin1String(node.text));     // key
        item->setData(0, Qt::UserRole + 1, QLatin1String(node.tag));  // tag
    }
    // This fires currentItemChanged, so the first panel is shown through the same path as a click.
    // The store is not open yet at this point, which works because trvMain_NodeClick only switches
    // panels and refreshes the toolbar.
    m_trvMain->setCurrentItem(m_trvMain->topLevelItem(0));
}

void frmSetting::trvMain_NodeClick(QTreeWidgetItem* node) {
    // currentItemChanged passes null when the tree loses its current node, for example while
    // BuildTree clears it.
    if (!node) return;
    const QString text = node->text(0);
    QWidget* shown = nullptr;
    if (text == QLatin1String("Alert Groups"))
        shown = m_picGroup;
    else if (text == QLatin1String("Client IPs"))
        shown = m_picIPAllowed;
    else if (text == QLatin1String("Integrations"))
        shown = m_picIntake;
    else if (text == QLatin1String("Response Time"))
        shown = m_picResponse;
    else if (text == QLatin1String("Alerts"))
        shown = m_picAlerts;
    else if (text == QLatin1String("People"))
        shown = m_picPeople;
    else if (text == QLatin1String("Schedules"))
        shown = m_picSchedules;
    // An unknown text leaves the present panel in place; going on would hide every panel.
    if (!shown) return;
    for (QWidget* panel :
         {m_picGroup, m_picIPAllowed, static_cast<QWidget*>(m_picIntake), m_picResponse,
          static_cast<QWidget*>(m_picAlerts), static_cast<QWidget*>(m_picPeople),
          static_cast<QWidget*>(m_picSchedules)})
        panel->setVisible(panel == shown);
    // The new panel may have another list or none, so the buttons must be set again for it.
    UpdateActions();
}

void frmSetting::PopulateGroups() {
    {
        // Clearing the list and choosing the first row would each report a new current row and
        // read the members again. With the signals blocked, the single PopulateMembers call after
        // this block does it once, and that call also refreshes the toolbar.
        const QSignalBlocker quiet(m_lsvGroup);
        m_lsvGroup->clear();
        for (const GroupEntry& group : ReadGroups())
            new QTreeWidgetItem(m_lsvGroup, GroupTexts(group));
        if (m_lsvGroup->topLevelItemCount() > 0)
            m_lsvGroup->setCurrentItem(m_lsvGroup->topLevelItem(0));
    }
    PopulateMembers();
}

// Reads all clients again and selects the one whose address equals `select`, if there is one.
// Clearing deletes the old rows, so a caller must not use a row pointer from before the call. The
// token column tells only whether a token hash exists. A client with no token, no groups and a
// limit of 0 shows as "none", "all" and "no limit".
void frmSetting::PopulateIPs(const QString& select) {
    m_lsvIPAllowed->clear();
    for (const ClientEntry& client : ReadClients()) {
        auto* item = new QTreeWidgetItem(
            m_lsvIPAllowed,
            {client.address, client.name,
             client.tokenHash.isEmpty() ? QStringLiteral("none") : QStringLiteral("set"),
             client.groups.isEmpty() ? QStringLiteral("all")
                                     : client.groups.join(QStringLiteral(", ")),
             client.maxAlertsPerMinute == 0 ? QStringLiteral("no limit")
                                            : QString::number(client.maxAlertsPerMinute)});
        if (client.address == select) m_lsvIPAllowed->setCurrentItem(item);
    }
    UpdateActions();
}

// A member's entry: level, number and name (empty when it has none).
static QTreeWidgetItem* NewMemberItem(QTreeWidget* list, const QString& group, int level,
                                      const MemberEntry& member) {
    auto* item = new QTreeWidgetItem(list, {QString::number(level), member.mobile, member.name});
    item->setData(0, Qt::UserRole, group);  // tag
    return item;
}

// Lists the members of the selected group, read from the store on each call. Without a selected
// group the list is left empty, so members of a group that is no longer selected never stay on
// screen.
void frmSetting::PopulateMembers() {
    m_lsvMembers->clear();
    if (const QTreeWidgetItem* group = SelectedGroup()) {
        const QString code = group->text(0);
        for (const MemberEntry& member : ReadMembers(code))
            NewMemberItem(m_lsvMembers, code, member.level, member);
    }
    UpdateActions();
}

// The current entry when it is selected, else the first selected one.
static QTreeWidgetItem* SelectedEntry(const QTreeWidget* list) {
    QTreeWidgetItem* current = list->currentItem();
    // Ctrl+click can deselect a row that remains the current one. Acting on the current row alone
    // would then edit an entry that is not highlighted, so a selected row is looked for instead.
    if (current && current->isSelected()) return current;
    const QList<QTreeWidgetItem*> selected = list->selectedItems();
    return selected.isEmpty() ? nullptr : selected.first();
}

QTreeWidgetItem* frmSetting::SelectedGroup() const {
    return SelectedEntry(m_lsvGroup);
}

QTreeWidgetItem* frmSetting::SelectedMember() const {
    return SelectedEntry(m_lsvMembers);
}

void frmSetting::PopUp(QMenu* menu, QTreeWidget* list, const QPoint& at) {
    // Item views report the position relative to their viewport, not to the whole widget. Mapping
    // it from the list itself would place the menu too high by the height of the header. popup()
    // returns at once, and the chosen action runs its slot later.
    menu->popup(list->viewport()->mapToGlobal(at));
}

void frmSetting::mnuMessageAdd_Click() {
    auto* dialog = new frmGrpAdd(this);
    // The dialog calls this handler to save and gets the outcome back, so it can react to an
    // error. The row is added at the end of the list only when the store has taken the group; the
    // other rows and the selection are not touched.
    dialog->SetSaveHandler([this](const GroupEntry& group) {
        const SaveOutcome outcome = AddGroup(group);
        if (outcome.Ok()) new QTreeWidgetItem(m_lsvGroup, GroupTexts(group));
        return outcome;
    });
    OpenModal(dialog);
}

void frmSetting::mnuMessageEdit_Click() {
    const QTreeWidgetItem* selected = SelectedGroup();
    if (!selected) return;
    auto* dialog = new frmGrpEdit(this, LoadGroup(selected->text(0)));
    // The code the group was loaded under is kept apart from the edited values, because the edit
    // may change the code itself. Renaming "A" to "B" calls SaveGroup with "A" and a group whose
    // code is "B". The row is looked up again after saving instead of keeping a pointer to it
    // while the dialog is open.
    dialog->SetSaveHandler([this, loadedCode = dialog->LoadedCode()](const GroupEntry& group) {
        const SaveOutcome outcome = SaveGroup(loadedCode, group);
        if (outcome.Ok()) {
            if (QTreeWidgetItem* entry = SelectedGroup()) ShowGroup(entry, group);
        }
        return outcome;
    });
    OpenModal(dialog);
}

bool frmSetting::ConfirmDelete(qsizetype count, const QString& one, const QString& several) {
    // With nothing selected, no question is asked and the caller stops. `several` must contain %1
    // for the count, while `one` has to arrive as a finished sentence.
    if (count == 0) return false;
    return AskYesNo(this, QStringLiteral("Delete"), count == 1 ? one : several.arg(count));
}

void frmSetting::mnuMessageDelete_Click() {
    const QList<QTreeWidgetItem*> selected = m_lsvGroup->selectedItems();
    // The texts are built before ConfirmDelete can look at the count, so the empty selection is
    // tested here too: first() on an empty list is not allowed.
    if (!ConfirmDelete(selected.size(),
                       selected.isEmpty() ? QString()
                                          : QStringLiteral("Delete the group %1 and its members?")
                                                .arg(selected.first()->text(0)),
                       QStringLiteral("Delete the %1 selected groups and their members?")))
        return;
    // Goes from the last row to the first, because deleting a row moves up only the rows after it.
    // With rows 1 and 2 of 0 to 3 selected, row 2 goes first and row 1 keeps its index. Counting
    // upwards would skip the row that moves into the gap.
    for (int i = m_lsvGroup->topLevelItemCount() - 1; i >= 0; --i) {
        QTreeWidgetItem* entry = m_lsvGroup->topLevelItem(i);
        if (!entry->isSelected()) continue;
        const SaveOutcome outcome = DeleteGroup(entry->text(0));
        // Each group is deleted by a call of its own. A failure ends the loop with the groups
        // handled so far gone from both the store and the list, and the failed one and those above
        // it still in both.
        if (!outcome.Ok()) {
            ShowError(this, outcome.error);
            return;
        }
        delete entry;
    }
    UpdateActions();
}

void frmSetting::mnuMemberAdd_Click() {
    const QTreeWidgetItem* group = SelectedGroup();
    if (!group) return;
    auto* dialog = new frmMbrAdd(this, group->text(0));
    // The code is copied into the handler, since the row behind `group` might not outlive the open
    // dialog. AddMember reports the level it gave the member through `level`, and the new row
    // shows that number.
    dialog->SetSaveHandler([this, code = group->text(0)](const MemberEntry& member) {
        int level = 0;
        const SaveOutcome outcome = AddMember(code, member, &level);
        if (outcome.Ok()) NewMemberItem(m_lsvMembers, code, level, member);
        return outcome;
    });
    OpenModal(dialog);
}

void frmSetting::mnuMemberEdit_Click() {
    const QTreeWidgetItem* group = SelectedGroup();
    const QTreeWidgetItem* member = SelectedMember();
    if (!group || !member) return;
    // The level identifies the member within its group, and it is read from the row's first
    // column. The handler keeps this value for SaveMember and afterwards rewrites only the number
    // and the name, so an edit leaves the member at its level.
    const int level = member->text(0).toInt();
    auto* dialog = new frmMbrEdit(this, group->text(0), {level, member->text(1), member->text(2)});
    dialog->SetSaveHandler([this, code = group->text(0), level](const MemberEntry& changed) {
        const SaveOutcome outcome = SaveMember(code, level, changed);
        if (outcome.Ok()) {
            if (QTreeWidgetItem* entry = SelectedMember()) {
                entry->setText(1, changed.mobile);
                entry->setText(2, changed.name);
            }
        }
        return outcome;
    });
    OpenModal(dialog);
}

void frmSetting::mnuMemberDelete_Click() {
    const int count = m_lsvMembers->topLevelItemCount();
    const QTreeWidgetItem* group = SelectedGroup();
    if (count == 0 || !group) return;
    const QList<QTreeWidgetItem*> selected = m_lsvMembers->selectedItems();
    if (!ConfirmDelete(
            selected.size(),
            selected.isEmpty()
                ? QString()
                : QStringLiteral("Delete the member at level %1 (%2) of %3? The "
                                 "members after it move up one level.")
                      .arg(selected.first()->text(0), selected.first()->text(1), group->text(0)),
            QStringLiteral("Delete the %1 selected members of ") + group->text(0) +
                QStringLiteral("? The members after them move up.")))
        return;
    // Splits the rows into those to remove and those to keep, together with the levels they show
    // now. With levels 1 to 4 and rows 2 and 3 selected, removedLevels is 3, 2 and remainingLevels
    // is 1, 4. The first runs downwards and the second upwards, and DeleteMembers receives them in
    // that order.
    QList<QTreeWidgetItem*> removed, remaining;
    QList<int> removedLevels, remainingLevels;
    for (int i = count - 1; i >= 0; --i) {
        QTreeWidgetItem* entry = m_lsvMembers->topLevelItem(i);
        if (entry->isSelected()) {
            removed.append(entry);
            removedLevels.append(entry->text(0).toInt());
        }
    }
    for (int i = 0; i < count; ++i) {
        QTreeWidgetItem* entry = m_lsvMembers->topLevelItem(i);
        if (!entry->isSelected()) {
            remaining.append(entry);
            remainingLevels.append(entry->text(0).toInt());
        }
    }
    // The list changes only once the store has taken every change.
    const SaveOutcome outcome = DeleteMembers(group->text(0), removedLevels, remainingLevels);
    if (!outcome.Ok()) {
        ShowError(this, outcome.error);
        return;
    }
    // The kept rows are numbered again from 1 in list order: in the example above, level 4 becomes
    // 2. The level column has to match the store, because later edits and deletions take the level
    // from it.
    qDeleteAll(removed);
    for (int n = 0; n < remaining.size(); ++n) remaining[n]->setText(0, QString::number(n + 1));
    UpdateActions();
}

void frmSetting::mnuIPAdd_Click() {
    auto* dialog = new frmIPAdd(this);
    dialog->SetSaveHandler([this](const ClientEntry& entry) {
        // An empty first argument stands for a new client; mnuIPEdit_Click passes the address
        // being changed instead. The list is then read again with the saved client selected,
        // through the form of the address that ListedAddress returns.
        const SaveOutcome outcome = SaveClient(QString(), entry);
        if (outcome.Ok()) PopulateIPs(ListedAddress(entry.address));
        return outcome;
    });
    OpenModal(dialog);
}

void frmSetting::mnuIPEdit_Click() {
    const QTreeWidgetItem* selected = SelectedEntry(m_lsvIPAllowed);
    if (!selected) return;
    // The address is copied out of the row because PopulateIPs below deletes the rows. The client
    // is read from the store again, since the list does not hold all of its data: it shows "set"
    // in place of the token hash, for one.
    const QString address = selected->text(0);
    const std::vector<ClientEntry> clients = ReadClients();
    const auto entry = std::find_if(clients.begin(), clients.end(),
                                    [&](const ClientEntry& c) { return c.address == address; });
    // The client may have gone from the store since the list was filled. The list is then
    // refreshed and no dialog opens.
    if (entry == clients.end()) {
        ShowWarning(this, QStringLiteral("The client %1 is no longer listed.").arg(address));
        PopulateIPs();
        return;
    }
    auto* dialog = new frmIPEdit(this, *entry);
    dialog->SetSaveHandler([this, address](const ClientEntry& changed) {
        const SaveOutcome outcome = SaveClient(address, changed);
        if (outcome.Ok()) PopulateIPs(ListedAddress(changed.address));
        return outcome;
    });
    OpenModal(dialog);
}

void frmSetting::mnuIPDelete_Click() {
    if (m_lsvIPAllowed->topLevelItemCount() == 0) return;
    const QList<QTreeWidgetItem*> selected = m_lsvIPAllowed->selectedItems();
    if (!ConfirmDelete(
            selected.size(),
            selected.isEmpty()
                ? QString()
                : QStringLiteral("Delete the client address %1?").arg(selected.first()->text(0)),
            QStringLiteral("Delete the %1 selected client addresses?")))
        return;
    // All addresses go to the store in one call with one outcome, so on an error every row stays.
    // The row pointers remain good until qDeleteAll because nothing rebuilds the list in between.
    QStringList addresses;
    for (const QTreeWidgetItem* entry : selected) addresses << entry->text(0);
    const SaveOutcome outcome = RemoveClients(addresses);
    if (!outcome.Ok()) {
        ShowError(this, outcome.error);
        return;
    }
    qDeleteAll(selected);
    UpdateActions();
}

QTreeWidget* frmSetting::ActiveList() const {
    // isVisibleTo() tells whether the panel would show once the window does, so it also answers
    // correctly in the constructor, before the window is on screen. The last used group list still
    // counts after the focus has moved on, for example to the tree.
    if (m_picGroup->isVisibleTo(this)) return m_membersActive ? m_lsvMembers : m_lsvGroup;
    if (m_picIPAllowed->isVisibleTo(this)) return m_lsvIPAllowed;
    return nullptr;
}

// Sets the state and the tooltips of the toolbar from the active list and its selection. It reads
// only widgets, never the store, so it is cheap enough to be called after every change of panel,
// focus, selection or content.
void frmSetting::UpdateActions() {
    const QTreeWidget* list = ActiveList();
    const bool selected = list && !list->selectedItems().isEmpty();
    const QTreeWidgetItem* group = SelectedGroup();
    QString what;  // the kind of entry, for the tooltips
    if (list == m_lsvGroup)
        what = QStringLiteral("group");
    else if (list == m_lsvMembers)
        what = QStringLiteral("member");
    else if (list == m_lsvIPAllowed)
        what = QStringLiteral("client address");
    // Members are added to the selected group, so there must be one.
    m_tbrAdd->setEnabled(list && (list != m_lsvMembers || group));
    m_tbrEdit->setEnabled(selected);
    m_tbrDelete->setEnabled(selected);
    const QString to =
        list == m_lsvMembers && group ? QStringLiteral(" of ") + group->text(0) : QString();
    // A panel without one of the three lists has its buttons disabled above. The plain captions
    // replace tooltips such as "Edit the selected group" that would otherwise remain from the
    // previous panel.
    if (what.isEmpty()) {
        for (QAction* action : {m_tbrAdd, m_tbrEdit, m_tbrDelete})
            action->setToolTip(WithKeys(action->text(), action));
        return;
    }
    m_tbrAdd->setToolTip(WithKeys(QStringLiteral("Add a ") + what + to, m_tbrAdd));
    m_tbrEdit->setToolTip(WithKeys(QStringLiteral("Edit the selected ") + what, m_tbrEdit));
    m_tbrDelete->setToolTip(WithKeys(
        QStringLiteral("Delete the selected ") + what + QStringLiteral("(s)"), m_tbrDelete));
}

// Calls the one of the three slots that fits the active list, and none if there is no such list.
// The toolbar thereby runs the same code as the context menus, so a change to a menu slot applies
// to both.
void frmSetting::OnActiveList(void (frmSetting::*group)(), void (frmSetting::*member)(),
                              void (frmSetting::*address)()) {
    const QTreeWidget* list = ActiveList();
    if (list == m_lsvGroup)
        (this->*group)();
    else if (list == m_lsvMembers)
        (this->*member)();
    else if (list == m_lsvIPAllowed)
        (this->*address)();
}

void frmSetting::tbrAdd_Click() {
    OnActiveList(&frmSetting::mnuMessageAdd_Click, &frmSetting::mnuMemberAdd_Click,
                 &frmSetting::mnuIPAdd_Click);
}

void frmSetting::tbrEdit_Click() {
    OnActiveList(&frmSetting::mnuMessageEdit_Click, &frmSetting::mnuMemberEdit_Click,
                 &frmSetting::mnuIPEdit_Click);
}

void frmSetting::tbrDelete_Click() {
    OnActiveList(&frmSetting::mnuMessageDelete_Click, &frmSetting::mnuMemberDelete_Click,
                 &frmSetting::mnuIPDelete_Click);
}

bool frmSetting::eventFilter(QObject* watched, QEvent* event) {
    // Only notes the focus; the event goes on to the base class and the list handles it as usual.
    if ((watched == m_lsvGroup || watched == m_lsvMembers) && event->type() == QEvent::FocusIn) {
        m_membersActive = watched == m_lsvMembers;
        UpdateActions();
    }
    if (watched != m_txtResponseTime) return QWidget::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::FocusIn:
            if (MovesWithinWindow(event)) txtResponseTime_GotFocus();
            break;
        case QEvent::FocusOut:
            if (MovesWithinWindow(event)) txtResponseTime_LostFocus();
            break;
        case QEvent::KeyPress: {
            // Digits, backspace and Enter are taken; every other character is dropped.
            // Keys without a character (arrows, Delete, Tab) keep their usual meaning.
            const QString text = static_cast<QKeyEvent*>(event)->text();
            if (text.isEmpty()) break;
            const QChar ch = text.at(0);
            const bool taken = (ch >= QLatin1Char('0') && ch <= QLatin1Char('9')) ||
                               ch == QLatin1Char('\b') || ch == QLatin1Char('\r');
            // Returning true ends the event here, so the box never sees the key: "7" goes through,
            // "a" does not.
            if (!taken) return true;
            break;
        }
        default:
            break;
    }
    return QWidget::eventFilter(watched, event);
}

int frmSetting::ResponseTimeValue() const {
    const QString text = m_txtResponseTime->text();
    // An empty box counts as 0, which StoreResponseTime refuses. Clearing a box that held 10 and
    // leaving it therefore brings a warning and stores nothing.
    if (text.isEmpty()) return 0;
    return qBound(-32768, LeadingNumber(text), 32767);
}

void frmSetting::txtResponseTime_GotFocus() {
    // Remembers the value on entry, so that leaving the box unchanged writes nothing. The flag
    // tells closeEvent that an edit may still be open.
    m_ResponseTimeOnFocus = ResponseTimeValue();
    m_responseTimeFocused = true;
}

void frmSetting::txtResponseTime_LostFocus() {
    // Cleared before anything is saved or any message is shown, so a close that follows does not
    // handle the same edit a second time.
    m_responseTimeFocused = false;
    const int value = ResponseTimeValue();
    if (value == m_ResponseTimeOnFocus) return;
    StoreResponseTime(value);
}

void frmSetting::cmdSaveResponse_Click() {
    const int value = ResponseTimeValue();
    if (!StoreResponseTime(value)) return;
    // Leaving the box later has nothing left to save.
    m_ResponseTimeOnFocus = value;
    m_staMain->showMessage(
        QStringLiteral("Response time saved: %1 min(s); the alert server uses it within a "
                       "second.")
            .arg(value),
        kNoteMs);
}

bool frmSetting::StoreResponseTime(int value) {
    // Refuses 0 before the store is touched. The result is true only after a successful save, and
    // cmdSaveResponse_Click needs that to decide whether to move its remembered value and show the
    // note.
    if (value == 0) {
        ShowWarning(this, QStringLiteral("Response Time cannot be 0."));
        return false;
    }
    if (const SaveOutcome saved = SaveResponseTime(value); !saved.Ok()) {
        ShowDatabaseError(this, saved.error);
        return false;
    }
    return true;
}

void frmSetting::closeEvent(QCloseEvent* event) {
    // A value still being typed is kept, as if the operator had left the box.
    if (m_responseTimeFocused) txtResponseTime_LostFocus();
    Unload();
    event->accept();
}

void frmSetting::Unload() {
    if (!m_loaded) return;
    // Cleared first, so that the call from the destructor after closeEvent finds nothing to do.
    // The watcher is stopped before the store is closed.
    m_loaded = false;
    m_serverStatus->Stop();
    // The destructor also comes through here, and an exception leaving a destructor would end the
    // program.
    try {
        CloseDataStore();
    } catch (...) {
        // Nothing is left to do for a store that cannot be closed.
    }
}

}  // namespace kestrins

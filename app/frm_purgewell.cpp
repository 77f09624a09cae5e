// The window: controls in their places, the shared items on them, the handlers' routing.
#include "app/frm_purgewell.h"

#include "app/account_list_model.h"
#include "app/cached_panel_style.h"
#include "app/task_bar.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStylePainter>

#include <exception>

namespace {

// A button whose caption wraps inside it, as the two-line "Go Ahead and Delete" needs.
class CaptionButton final : public QPushButton {
public:
    CaptionButton(const QString& caption, QWidget* parent) : QPushButton(caption, parent)
    {
        // No default button: Enter clicks nothing.
        setAutoDefault(false);
        setDefault(false);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QStylePainter painter(this);
        QStyleOptionButton option;
        initStyleOption(&option);
        const QString caption = option.text;
        option.text.clear();
        painter.drawControl(QStyle::CE_PushButton, option);
        const QRect inside = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
        painter.drawItemText(inside, Qt::AlignCenter | Qt::TextWordWrap, palette(), isEnabled(), caption,
                             QPalette::ButtonText);
    }
};

template <typename W>
W* place(W* widget, const char* name, int left, int top, int width, int height)
{
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(left, top, width, height);
    return widget;
}

QLabel* centredLabel(const char* caption, QWidget* parent)
{
    auto* l = new QLabel(QString::fromUtf8(caption), parent);
    l->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    l->setAutoFillBackground(false);
    return l;
}

bool isUserInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
        return true;
    default:
        return false;
    }
}

} // namespace

frmPurgewell::frmPurgewell(Dialogs& dialogs, run::PasswordSetting& password, const run::Clock& clock,
                           const QLocale& locale)
    : QWidget(nullptr,
              // A fixed dialog frame with a close box only.
              Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                  | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      dialogs_(dialogs),
      purge_(*this, clock, locale)
{
    purge_.setPasswordSetting(password);
    setObjectName(QStringLiteral("frmPurgewell"));
    setWindowTitle(QString::fromUtf8(kWindowCaption));
    // The package's own icon, built in: found the same installed or not.
    setWindowIcon(QIcon(QStringLiteral(":/purgewell.svg")));
    setFixedSize(470, 336);
    keepOutOfTaskBar(*this);
    // The controls' sizes were laid out for an 8-point sans-serif font at 96 dots per inch.
    QFont f = font();
    f.setPixelSize(11);
    setFont(f);

    Label3 = place(centredLabel("Database File to Delete From", this), "Label3", 32, 8, 337, 17);
    impDBFileName = place(new QLineEdit(this), "impDBFileName", 32, 24, 329, 19);
    cmdFindSourceDBFile = place(new CaptionButton(QStringLiteral("Find DB File"), this), "cmdFindSourceDBFile",
                                360, 24, 73, 17);
    Label1 = place(centredLabel("Account to Delete ", this), "Label1", 32, 48, 337, 17);
    cmboAccountSource = place(new QComboBox(this), "cmboAccountSource", 32, 64, 337, 21);
    chkFlag = place(new QCheckBox(QStringLiteral("Flag Delete Only"), this), "chkFlag", 32, 104, 337, 25);
    cmdImport = place(new CaptionButton(QStringLiteral("Go Ahead and Delete"), this), "cmdImport", 168, 184, 81,
                      41);
    Label2 = place(centredLabel("Progress Information", this), "Label2", 32, 240, 337, 25);
    Mess1 = place(new QLineEdit(this), "Mess1", 32, 256, 329, 19);

    // What a screen reader says a control is for. The boxes are named by their labels (their
    // buddies, below) and the buttons by their captions; the account box would be named by its
    // text instead, which is "Combo1" until a database is chosen.
    cmboAccountSource->setAccessibleName(QStringLiteral("Account to Delete"));
    const std::pair<QWidget*, const char*> described[] = {
        {impDBFileName, "The database file, or server connection file, to delete the account from"},
        {cmdFindSourceDBFile, "Chooses the database: it is backed up first, then opened, and its live accounts listed"},
        {cmboAccountSource, "The account to delete: type it, or pick one of the live accounts"},
        {chkFlag, "Set: the account's rows are only flagged as deleted and no file is touched. Clear: its rows and"
                  " files are removed for good"},
        {cmdImport, "Asks twice, then deletes the account and writes every step to the audit file Import.Aud"},
        {Mess1, "What the deletion is doing now"},
    };
    for (const auto& [control, description] : described)
        control->setAccessibleDescription(QString::fromUtf8(description));
    // Each label names the box below it; accessibility finds a box's label through its buddy.
    Label3->setBuddy(impDBFileName);
    Label1->setBuddy(cmboAccountSource);
    Label2->setBuddy(Mess1);
    Mess1->setAlignment(Qt::AlignCenter);
    // Painted up to once a frame all through a run.
    if (QStyle* cached = CachedPanelStyle::ofApplicationStyle(Mess1))
        Mess1->setStyle(cached);

    accountList_ = new AccountListModel(cmboAccountSource);
    cmboAccountSource->setModel(accountList_);
    choice_.emplace(*this, dialogs_, *cmboAccountSource, *accountList_, *impDBFileName);
    purge_.setChoiceControls(*choice_);
    cmboAccountSource->setEditable(true);
    // Typed text stays what was typed: no item is added on Enter, nothing is completed, so a
    // typed "acme" never silently becomes "ACME2".
    cmboAccountSource->setInsertPolicy(QComboBox::NoInsert);
    cmboAccountSource->setCompleter(nullptr);
    cmboAccountSource->setEditText(QStringLiteral("Combo1"));

    chkFlag->setCheckState(Qt::Checked);

    setTabOrder(cmboAccountSource, Mess1);
    setTabOrder(Mess1, impDBFileName);
    setTabOrder(impDBFileName, cmdFindSourceDBFile);
    setTabOrder(cmdFindSourceDBFile, cmdImport);
    setTabOrder(cmdImport, chkFlag);
    cmboAccountSource->setFocus(Qt::OtherFocusReason);

    steady_.start();
    frameClock_ = [this] { return steady_.elapsed(); };

    connect(cmdFindSourceDBFile, &QPushButton::clicked, this,
            [this] { handle([this] { purge_.cmdFindSourceDBFile_Click(); }); });
    connect(cmdImport, &QPushButton::clicked, this, [this] { cmdImport_Click(); });
}

frmPurgewell::~frmPurgewell()
{
    if (handlerRunning_)
        qApp->removeEventFilter(this);
}

void frmPurgewell::start()
{
    Form_Load();
    const QRect screen = (this->screen() ? this->screen() : QGuiApplication::primaryScreen())->availableGeometry();
    setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), screen));
    show();
}

void frmPurgewell::Form_Load()
{
    showMessage({"Please ensure that no-one is using either the source or target complaint system!", run::Buttons::Ok,
                 run::Answer::Ok, run::Icon::Exclamation});
    purge_.closeDatabase();
}

void frmPurgewell::Form_Unload()
{
    if (purge_.databaseOpen())
        purge_.closeDatabase();
}

void frmPurgewell::closeEvent(QCloseEvent* event)
{
    // A close is input too: while a handler runs it would pull the database from under it.
    if (handlerRunning_) {
        event->ignore();
        return;
    }
    Form_Unload();
    event->accept();
}

void frmPurgewell::cmdImport_Click()
{
    handle([this] { purge_.purgeAccount({chosenAccount(), flagOnly()}); });
}

void frmPurgewell::handle(const std::function<void()>& handler)
{
    if (handlerRunning_)
        return;
    // Message boxes, the file dialog and the credential store run event loops of their own;
    // input meant for this window waits out the handler there instead of changing the account
    // or the mode halfway through a run.
    handlerRunning_ = true;
    qApp->installEventFilter(this);
    try {
        handler();
    } catch (const std::exception& e) {
        showMessage({std::string("Unexpected failure: ") + e.what(), run::Buttons::Ok, run::Answer::Ok,
                     run::Icon::Critical});
    }
    qApp->removeEventFilter(this);
    handlerRunning_ = false;
    // An Escape belongs to the backup it was pressed during.
    backingUpShown_ = false;
    backupCancelled_ = false;
}

bool frmPurgewell::backingUp(std::uintmax_t written)
{
    backingUpShown_ = true;
    setProgressText("Backing up Database: " + locale().formattedDataSize(static_cast<qint64>(written)).toStdString()
                    + " written (Esc cancels)");
    refresh();
    QCoreApplication::processEvents();
    return !backupCancelled_;
}

bool frmPurgewell::eventFilter(QObject* watched, QEvent* event)
{
    if (backingUpShown_ && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        backupCancelled_ = true;
        return true;
    }
    if (handlerRunning_ && watched->isWidgetType() && isUserInput(event->type())) {
        auto* w = static_cast<QWidget*>(watched);
        if (w == this || isAncestorOf(w))
            return true;
    }
    return QWidget::eventFilter(watched, event);
}

void frmPurgewell::setProgressText(const std::string& text)
{
    // Laying a text out in the box costs more than a row of the run, so the box takes it only
    // when it is painted; the update has whatever paints next paint it.
    progress_ = text;
    progressInBox_ = false;
    progressPending_ = true;
    Mess1->update();
}

std::string frmPurgewell::progressText() const
{
    return progressInBox_ ? Mess1->text().toStdString() : progress_;
}

void frmPurgewell::putProgressInBox()
{
    if (progressInBox_)
        return;
    Mess1->setText(QString::fromStdString(progress_));
    progressInBox_ = true;
}

bool frmPurgewell::event(QEvent* event)
{
    // Every paint of the window comes through here: a refresh's, a box's event loop, the end of a
    // handler. Each shows the latest progress text.
    if (event->type() != QEvent::UpdateRequest)
        return QWidget::event(event);
    putProgressInBox();
    const bool handled = QWidget::event(event);
    progressPending_ = false;
    return handled;
}

std::string frmPurgewell::chosenAccount() const
{
    // Picked and unchanged: the current item, its text still in the box as the list shows it. The
    // shown text may not be what is stored (bytes that are not UTF-8 show through a lossy
    // conversion, and two accounts may show alike), so the run takes the item's stored bytes.
    // Anything else in the box was typed and is taken as typed.
    const int picked = cmboAccountSource->currentIndex();
    const QString text = cmboAccountSource->currentText();
    if (picked >= 0 && text == cmboAccountSource->itemText(picked)) {
        const QByteArray stored =
            cmboAccountSource->itemData(picked, AccountListModel::kStoredAccountRole).toByteArray();
        return {stored.constData(), static_cast<std::size_t>(stored.size())};
    }
    return text.toStdString();
}

bool frmPurgewell::flagOnly() const { return chkFlag->checkState() != Qt::Unchecked; }

run::Answer frmPurgewell::showMessage(const run::MessageBox& box)
{
    // The box comes up on the latest progress text, also one that waited for its frame.
    if (isVisible() && progressPending_)
        paintProgress(frameClock_());
    // Before the window shows (the start-up warning) the box stands on its own.
    return dialogs_.message(isVisible() ? this : nullptr, box);
}

void frmPurgewell::refresh()
{
    // A person reads at most one text a frame, and painting every row's text cost more than the
    // row. A text that comes within a frame of the last paint waits: for the next refresh a frame
    // after that paint, for the next box, or for the event loop, whichever comes first.
    const qint64 now = frameClock_();
    if (!lastProgressPaint_ || now - *lastProgressPaint_ >= kFrameMs)
        paintProgress(now);
}

void frmPurgewell::paintProgress(qint64 now)
{
    // Only what changed since the last paint (the progress box, and a new database path), not all
    // nine controls.
    Mess1->repaint();
    lastProgressPaint_ = now;
}

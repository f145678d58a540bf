/*
 * Builds the modal save-preset form and, on OK, copies every field into the result strings that
 * the getters return. The constructor creates the captions, edits, category box and six check
 * boxes and puts each in a right-aligned row. It then widens every field to the largest of the
 * fixed width, the category box's hint and the check-box group's minimum. retranslate sets the
 * texts that follow the language; the constructor calls it, and changeEvent calls it again on
 * LanguageChange. Cancel leaves the results as they were, so they mean something only after OK.
 */
#include "savepresetdialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QTextEdit>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// The check boxes in the order alsoGoodFor walks them; the grid shows them
// two per row in the same order.
const char* const kAlsoOrder[6] = {
    QT_TRANSLATE_NOOP("VlSavePresetDialog", "Architecture and Buildings"),
    QT_TRANSLATE_NOOP("VlSavePresetDialog", "Nature and Landscape"),
    QT_TRANSLATE_NOOP("VlSavePresetDialog", "People and Animals"),
    QT_TRANSLATE_NOOP("VlSavePresetDialog", "Flowers and Plants"),
    QT_TRANSLATE_NOOP("VlSavePresetDialog", "Objects and Still Life"),
    QT_TRANSLATE_NOOP("VlSavePresetDialog", "Black and White"),
};

// Order of the category box, whose first entry is the one shown at start. It holds the same six
// names as kAlsoOrder in a different order, so indices of the two tables do not match; okClicked
// compares by text.
const char* const kCategories[6] = {
    QT_TRANSLATE_NOOP("VlSavePresetDialog", "Nature and Landscape"),
    QT_TRANSLATE_NOOP("VlSavePresetDialog", "People and Animals"),
    QT_TRANSLATE_NOOP("VlSavePresetDialog", "Architecture and Buildings"),
    QT_TRANSLATE_NOOP("VlSavePresetDialog", "Flowers and Plants"),
    QT_TRANSLATE_NOOP("VlSavePresetDialog", "Objects and Still Life"),
    QT_TRANSLATE_NOOP("VlSavePresetDialog", "Black and White"),
};

// Starting width in pixels of every field column; the constructor may widen it.
constexpr int kFieldWidth = 310;

// A row whose caption and field sit at the right edge.
QHBoxLayout* rightRow(QWidget* caption, QWidget* field) {
  // The leading stretch pushes caption and field to the right edge. A null caption gives a row
  // holding only the field, which is how the check-box group is placed.
  auto* row = new QHBoxLayout;
  row->addStretch();
  if (caption) row->addWidget(caption);
  row->addWidget(field);
  return row;
}

}  // namespace

VlSavePresetDialog::VlSavePresetDialog() : QDialog(nullptr) {
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  resize(410, 320);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setModal(true);

  nameLabel_ = new QLabel(this);
  nameEdit_ = new QLineEdit(this);
  nameEdit_->setObjectName(QStringLiteral("presetNameEdit"));
  nameEdit_->setMaxLength(30);
  nameEdit_->setFixedWidth(kFieldWidth);
  // The pattern needs a letter first, then letters, digits, "_" or blanks, and setMaxLength caps
  // the text at 30 characters. For example "My Look_2" is accepted and "2Look" is refused at its
  // first character. The validator is parented to the edit, so it goes away with it.
  nameEdit_->setValidator(new QRegularExpressionValidator(
      QRegularExpression(QStringLiteral("[A-Za-z]{1}[A-Za-z0-9_ ]{0,30}")), nameEdit_));
  nameLabel_->setBuddy(nameEdit_);

  createdByLabel_ = new QLabel(this);
  createdByEdit_ = new QLineEdit(this);
  createdByEdit_->setObjectName(QStringLiteral("createdByEdit"));
  createdByEdit_->setMaxLength(30);
  createdByEdit_->setFixedWidth(kFieldWidth);

  goodForLabel_ = new QLabel(tr("Good For:"), this);
  goodForCombo_ = new QComboBox(this);
  goodForCombo_->setObjectName(QStringLiteral("goodForCombo"));
  goodForCombo_->setEditable(false);
  goodForCombo_->setFixedWidth(kFieldWidth);
  // Each entry shows and stores the translated text, so goodFor() returns translated text.
  for (const char* c : kCategories) goodForCombo_->addItem(tr(c), tr(c));

  auto* group = new QGroupBox(tr("Also Good For"), this);
  group->setFixedWidth(kFieldWidth);
  auto* grid = new QGridLayout(group);
  QFont small = font();
  small.setPointSize(8);
  // Box i goes to row i / 2, column i % 2. For example i = 3 (Flowers) lands in row 1, column 1,
  // beside People.
  for (int i = 0; i < 6; ++i) {
    alsoBoxes_[i] = new QCheckBox(tr(kAlsoOrder[i]), group);
    alsoBoxes_[i]->setObjectName(QStringLiteral("alsoGoodFor%1").arg(i));
    alsoBoxes_[i]->setFont(small);
    grid->addWidget(alsoBoxes_[i], i / 2, i % 2);
  }

  descriptionLabel_ = new QLabel(this);
  descriptionEdit_ = new QTextEdit(this);
  descriptionEdit_->setObjectName(QStringLiteral("descriptionEdit"));
  descriptionEdit_->setFixedSize(kFieldWidth, 50);

  buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);

  auto* column = new QVBoxLayout(this);
  column->setAlignment(Qt::AlignRight);
  column->addLayout(rightRow(nameLabel_, nameEdit_));
  column->addLayout(rightRow(createdByLabel_, createdByEdit_));
  column->addLayout(rightRow(goodForLabel_, goodForCombo_));
  column->addLayout(rightRow(nullptr, group));
  QHBoxLayout* descriptionRow = rightRow(descriptionLabel_, descriptionEdit_);
  // The caption sits at the top, next to the first line of the 50-pixel-high text edit.
  descriptionRow->setAlignment(descriptionLabel_, Qt::AlignTop);
  descriptionRow->setAlignment(Qt::AlignTop);
  column->addLayout(descriptionRow);
  column->addStretch();
  column->addWidget(buttons_);

  // Runs before the sizes below are measured, so the captions' texts count in the dialog's size
  // hint.
  retranslate();

  // The fields' width was chosen for a narrower font than a Linux desktop's:
  // they widen when the category box or two check boxes side by side need
  // more, and the dialog takes the size its rows then ask for.
  const int fieldWidth =
      std::max({kFieldWidth, goodForCombo_->sizeHint().width(), group->minimumSizeHint().width()});
  for (QWidget* field : {static_cast<QWidget*>(nameEdit_), static_cast<QWidget*>(createdByEdit_),
                         static_cast<QWidget*>(goodForCombo_), static_cast<QWidget*>(group)})
    field->setFixedWidth(fieldWidth);
  descriptionEdit_->setFixedSize(fieldWidth, 50);
  // Keeps at least 410 x 320 and grows when the widened rows ask for more.
  resize(QSize(410, 320).expandedTo(sizeHint()));

  connect(buttons_, &QDialogButtonBox::accepted, this, &VlSavePresetDialog::okClicked);
  connect(buttons_, &QDialogButtonBox::rejected, this, &VlSavePresetDialog::cancelClicked);
}

VlSavePresetDialog::~VlSavePresetDialog() = default;

void VlSavePresetDialog::retranslate() {
  setWindowTitle(tr("Save Preset"));
  nameLabel_->setText(tr("Preset Name:"));
  createdByLabel_->setText(tr("Created By:"));
  descriptionLabel_->setText(tr("Description:"));
}

void VlSavePresetDialog::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange) retranslate();
  QDialog::changeEvent(event);
}

void VlSavePresetDialog::cancelClicked() { reject(); }

void VlSavePresetDialog::okClicked() {
  presetName_ = nameEdit_->text();
  createdBy_ = createdByEdit_->text();
  description_ = descriptionEdit_->toPlainText();
  goodFor_ = goodForCombo_->currentText();
  // goodFor holds the translated text and the comparison uses the
  // untranslated name, as the stored categories are untranslated.
  QStringList also;
  // For example, with goodFor "Nature and Landscape" and the Nature and Black and White boxes
  // checked, Nature is dropped as equal to goodFor and the result is "Black and White".
  for (int i = 0; i < 6; ++i) {
    const QString name = QString::fromLatin1(kAlsoOrder[i]);
    if (alsoBoxes_[i]->isChecked() && name != goodFor_) also << name;
  }
  // With no box checked, or only the one equal to goodFor, the result is an empty string.
  alsoGoodFor_ = also.join(QStringLiteral(", "));
  accept();
}

/*
 * Turns a Properties block into a form and back. setProperties() drops the old form and walks the
 * block through addBlock(), which calls addField() for parameters and itself for sub-blocks,
 * unless a custom widget takes a sub-block over. Each Field keeps the loaded parameter next to its
 * editor, and onEdited() marks it edited when the editor's text form changes. writeProperties()
 * finds the target block again by path and stores either the loaded value or the edited one. A
 * path step is a name plus an ordinal among siblings of that name, so repeated sub-blocks stay
 * apart.
 */
#include "host/gui/PropertiesWidget.h"

#include "host/core/Configurable.h"
#include "host/core/Properties.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>

#include <Eigen/Core>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cmath>
#include <optional>

namespace Talvenor {

using PropertiesDetail::Attribute;
using PropertiesDetail::Param;
using PropertiesDetail::Value;
using PropertiesDetail::ValueKind;

namespace {

using BlockPath = std::vector<std::pair<std::string, int>>;

// The kind is chosen once per field and decides which of the Field's editor pointers is set, so
// every switch over it has to agree with addField().
enum class EditorKind
{
	Text,
	Bool,
	Integer,
	Choice,
	Number,
	Colour
};

constexpr int colourTypeCode = 7;
constexpr int visibilityTypeCode = 2;
constexpr int sliderTypeCode = 4;

// The first attribute of that name wins; a missing one gives nullopt, which differs from one that
// is present but empty.
std::optional<std::string> attribute(const std::vector<Attribute>& attributes, const std::string& name)
{
	for (const Attribute& a : attributes)
		if (a.first == name)
			return a.second;
	return std::nullopt;
}

// Text that does not parse, or parses to infinity or NaN, counts as absent, so the caller's own
// default applies.
std::optional<double> numberAttribute(const std::vector<Attribute>& attributes, const std::string& name)
{
	double value = 0.0;
	const auto text = attribute(attributes, name);
	if (!text || !PropertyValueTraits<double>::fromText(*text, value) || !std::isfinite(value))
		return std::nullopt;
	return value;
}

// The names of the "values" attribute ("None, Focus, All"), blanks around each removed.
QStringList choiceNames(const std::vector<Attribute>& attributes)
{
	QStringList names;
	// Empty pieces are dropped before the names are numbered: "None,,All" gives two names, and All
	// has index 1.
	for (const QString& piece : QString::fromStdString(attribute(attributes, "values").value_or("")).split(QLatin1Char(',')))
		if (const QString name = piece.trimmed(); !name.isEmpty())
			names.push_back(name);
	return names;
}

template <class T>
std::optional<T> read(const std::string& text)
{
	T value{};
	if (!PropertyValueTraits<T>::fromText(text, value))
		return std::nullopt;
	return value;
}

// The order of the tests matters, and a special editor is chosen only when the text parses for it;
// otherwise the later tests run and the text line takes whatever is left, so unreadable text is
// still shown as it stands. With the values "None, Focus, All", an integer 2 gets the list, while
// 3 has no name and gets the plain spin box.
EditorKind editorKindOf(const Param& param)
{
	const ValueKind kind = param.value.kind;
	const std::string& text = param.value.text;
	if (param.type == colourTypeCode || kind == ValueKind::Vec4d || kind == ValueKind::Vec4f)
		if (const auto colour = read<Eigen::Vector4d>(text); colour && colour->allFinite())
			return EditorKind::Colour;
	if ((kind == ValueKind::Bool || param.type == visibilityTypeCode) && read<bool>(text))
		return EditorKind::Bool;
	if ((kind == ValueKind::Int || kind == ValueKind::Int64 || kind == ValueKind::UInt64) && read<int>(text))
	{
		// A number that picks one of the listed values is shown by the values' names.
		const int value = *read<int>(text);
		if (value >= 0 && value < static_cast<int>(choiceNames(param.attributes).size()))
			return EditorKind::Choice;
		return EditorKind::Integer;
	}
	if (kind == ValueKind::Float || kind == ValueKind::Double || param.type == sliderTypeCode)
		if (const auto number = read<double>(text); number && std::isfinite(*number))
			return EditorKind::Number;
	return EditorKind::Text;
}

// Ordinals are left out, so parameters of the same name in two sub-blocks of the same name report
// the same path: the steps (A, 0), (B, 1) and the name c give "A/B/c".
std::string joinPath(const BlockPath& path, const std::string& name)
{
	std::string joined;
	for (const auto& step : path)
		joined += step.first + "/";
	return joined + name;
}

// A space goes before a capital only when a lower-case letter or a digit precedes it, which keeps
// runs of capitals together: "lineWidth" becomes "Line Width" and "showGLView" becomes "Show
// GLView".
QString splitAtHumps(const std::string& name)
{
	QString text;
	for (std::size_t i = 0; i < name.size(); ++i)
	{
		const char c = name[i];
		// The casts to unsigned char are needed because the cctype functions are undefined for
		// negative char values.
		const bool hump = i > 0 && std::isupper(static_cast<unsigned char>(c))
			&& (std::islower(static_cast<unsigned char>(name[i - 1])) || std::isdigit(static_cast<unsigned char>(name[i - 1])));
		if (hump)
			text += QLatin1Char(' ');
		text += QLatin1Char(c);
	}
	if (!text.isEmpty())
		text[0] = text[0].toUpper();
	return text;
}

// Decimals that show a step such as 0.0001 exactly; 6 without a step.
int decimalsFor(std::optional<double> step)
{
	if (!step || *step <= 0.0)
		return 6;
	int decimals = 0;
	// Multiplies by ten until the step is whole within 1e-9, at most ten times: 0.25 goes to 2.5
	// and 25, giving 2 decimals. A whole step such as 1 gives 0, which the return raises to 1.
	for (double s = *step; decimals < 10 && std::abs(s - std::round(s)) > 1e-9; s *= 10.0)
		++decimals;
	return std::max(decimals, 1);
}

// The block reached from `root` by the path; missing sub-blocks are appended.
Properties* resolve(Properties& root, const BlockPath& path)
{
	Properties* block = &root;
	for (const auto& [name, ordinal] : path)
	{
		// The ordinal indexes the blocks of this name, so enough of them are added to make it
		// valid: (A, 1) in a block with a single A appends one more A.
		std::vector<Properties*> same = block->subPropertiesAll(name);
		while (static_cast<int>(same.size()) <= ordinal)
			same.push_back(block->addSubProperties(name));
		block = same[static_cast<std::size_t>(ordinal)];
	}
	return block;
}

}

// One shown parameter and its editor. Fields live on the heap behind unique_ptr because the editor
// callbacks hold references to them, which must survive growth of m_fields. The widgets belong to
// the Qt form, and only the pointers that match the kind are set.
struct PropertiesWidget::Field
{
	BlockPath path;
	Param loaded;
	EditorKind kind = EditorKind::Text;
	// Text form of the value as last shown; a change of it is a user's edit.
	std::string current;
	bool edited = false;

	QLabel* label = nullptr;
	QLineEdit* line = nullptr;
	QCheckBox* check = nullptr;
	QSpinBox* integer = nullptr;
	QComboBox* choice = nullptr;
	QDoubleSpinBox* number = nullptr;
	std::array<QDoubleSpinBox*, 4> colour{};
	QFrame* swatch = nullptr;

	// Reads the editor's present state in the text form that Value stores; current is compared
	// against this.
	std::string text() const
	{
		switch (kind)
		{
		case EditorKind::Bool:
			return PropertyValueTraits<bool>::toText(check->isChecked());
		case EditorKind::Integer:
			return PropertyValueTraits<int>::toText(integer->value());
		case EditorKind::Choice:
			return PropertyValueTraits<int>::toText(choice->currentIndex());
		case EditorKind::Number:
			// Narrowed to float first, so the text is that of the stored precision and not of the
			// spin box's double.
			if (loaded.value.kind == ValueKind::Float)
				return PropertyValueTraits<float>::toText(static_cast<float>(number->value()));
			return PropertyValueTraits<double>::toText(number->value());
		case EditorKind::Colour:
		{
			const Eigen::Vector4d rgba(colour[0]->value(), colour[1]->value(), colour[2]->value(), colour[3]->value());
			if (loaded.value.kind == ValueKind::Vec4f)
				return PropertyValueTraits<Eigen::Vector4f>::toText(rgba.cast<float>());
			return PropertyValueTraits<Eigen::Vector4d>::toText(rgba);
		}
		case EditorKind::Text:
			break;
		}
		return line->text().toStdString();
	}

	// What writeProperties() stores: the loaded value until the user changed it.
	Value value() const
	{
		// This keeps the editor's rounding out of the block: a loaded 0.123456789 shows as
		// 0.123457 at six decimals, yet is written back unchanged.
		if (!edited)
			return loaded.value;
		// A line accepts any text, so its edited value is stored as text whatever kind was loaded;
		// the other editors keep the loaded kind.
		return Value{kind == EditorKind::Text ? ValueKind::Text : loaded.value.kind, current};
	}

	void updateSwatch() const
	{
		// Only colour fields have a swatch, so onEdited() can call this for any kind.
		if (!swatch)
			return;
		// Channels may lie outside 0 to 1, because the spin box range is widened to the loaded
		// value, hence the clamp. 0.5 gives 127.5, which rounds to 128.
		const auto channel = [this](int i) { return std::clamp(static_cast<int>(std::lround(colour[i]->value() * 255.0)), 0, 255); };
		swatch->setStyleSheet(QStringLiteral("background-color: rgba(%1, %2, %3, %4); border: 1px solid gray;")
								  .arg(channel(0))
								  .arg(channel(1))
								  .arg(channel(2))
								  .arg(channel(3)));
	}
};

struct PropertiesWidget::Group
{
	QGroupBox* box = nullptr;
	std::string name;
	std::vector<Attribute> attributes;
};

PropertiesWidget::PropertiesWidget(QWidget* parent)
	: QWidget(parent)
	, m_layout(new QVBoxLayout(this))
{
	m_layout->setContentsMargins(0, 0, 0, 0);
}

// Defined here, where Field and Group are complete, because the unique_ptr members need the full
// types to delete them.
PropertiesWidget::~PropertiesWidget() = default;

void PropertiesWidget::setSplitCamelCase(bool split)
{
	if (split == m_splitCamelCase)
		return;
	m_splitCamelCase = split;
	relabel();
}

void PropertiesWidget::setProperties(const Properties& properties)
{
	// The old form may be the sender of the signal being handled, so it goes later. Its editors
	// are cut off first: their handlers refer to the fields dropped below, and hiding a focused
	// line would otherwise report an edit.
	// Custom editors outlive the form they were shown in.
	for (Custom& custom : m_customs)
	{
		// Moved out of the old group box, since deleting the form would delete its children too.
		// Clearing shownAt lets addBlock() place the widget again.
		custom.widget->hide();
		custom.widget->setParent(this);
		custom.shownAt.reset();
	}
	if (m_form)
	{
		for (QObject* child : m_form->findChildren<QObject*>())
			child->disconnect(this);
		m_form->hide();
		m_layout->removeWidget(m_form);
		m_form->deleteLater();
	}
	m_fields.clear();
	m_groups.clear();

	m_form = new QWidget(this);
	auto* form = new QFormLayout(m_form);
	form->setContentsMargins(0, 0, 0, 0);
	addBlock(properties, form, {});
	m_layout->addWidget(m_form);
	// Emitted once the new fields are in place, so a listener that calls writeProperties() gets
	// the new block's values.
	signalChanged.emitSignal();
}

void PropertiesWidget::addBlock(const Properties& block, QFormLayout* form, const BlockPath& path)
{
	// Hidden parameters get no Field, which is also what keeps writeProperties() from touching
	// them. Only the exact text "true" hides.
	for (std::size_t i = 0; i < block.params().size(); ++i)
		if (attribute(block.params()[i].attributes, "hidden") != "true")
			addField(block, i, form, path);

	// Counts earlier siblings of the same name: sub-blocks A, B, A get the ordinals 0, 0, 1,
	// matching the order resolve() relies on when writing back.
	std::vector<std::pair<std::string, int>> seen;
	for (const Properties* sub : block.subProperties())
	{
		int ordinal = 0;
		for (const auto& s : seen)
			if (s.first == sub->name())
				++ordinal;
		seen.emplace_back(sub->name(), ordinal);

		auto group = std::make_unique<Group>();
		group->name = sub->name();
		group->attributes = sub->attributes();
		group->box = new QGroupBox(labelText(sub->name(), sub->attributes()));
		auto* subForm = new QFormLayout(group->box);
		BlockPath subPath = path;
		subPath.emplace_back(sub->name(), ordinal);
		Custom* custom = customFor(sub->name());
		// One widget can show only one sub-block, so the first of that name gets it and later ones
		// fall back to the ordinary nested form.
		if (custom && !custom->shownAt)
		{
			// Configured before shownAt is set, so a change signal sent while it loads is not
			// reported as a user's edit.
			custom->configurable->configure(sub);
			custom->shownAt = subPath;
			subForm->addRow(custom->widget);
			// The widget was hidden explicitly, so showing its parent alone would not bring it
			// back.
			custom->widget->show();
		}
		else
			addBlock(*sub, subForm, subPath);
		form->addRow(group->box);
		m_groups.push_back(std::move(group));
	}
}

// Builds the editor for the kind, fills it, records its text as the baseline and only then
// connects it. The order matters: the baseline must come from the filled editor, and the callbacks
// need a complete Field.
void PropertiesWidget::addField(const Properties& block, std::size_t index, QFormLayout* form, const BlockPath& path)
{
	auto owned = std::make_unique<Field>();
	Field& field = *owned;
	field.path = path;
	field.loaded = block.params()[index];
	field.kind = editorKindOf(field.loaded);
	const std::string& text = field.loaded.value.text;
	const QString objectName = QString::fromStdString(joinPath(path, field.loaded.name));

	QWidget* editor = nullptr;
	switch (field.kind)
	{
	case EditorKind::Bool:
		field.check = new QCheckBox;
		field.check->setChecked(read<bool>(text).value_or(false));
		editor = field.check;
		break;
	case EditorKind::Integer:
		field.integer = new QSpinBox;
		// Set before the value, which would otherwise be clamped to the default range of 0 to 99.
		field.integer->setRange(INT_MIN, INT_MAX);
		// Without keyboard tracking, typing 125 reports one change when the entry is finished, not
		// one for each digit.
		field.integer->setKeyboardTracking(false);
		field.integer->setValue(read<int>(text).value_or(0));
		editor = field.integer;
		break;
	case EditorKind::Choice:
		field.choice = new QComboBox;
		field.choice->addItems(choiceNames(field.loaded.attributes));
		field.choice->setCurrentIndex(read<int>(text).value_or(0));
		editor = field.choice;
		break;
	case EditorKind::Number:
	{
		const double value = read<double>(text).value_or(0.0);
		const auto& attributes = field.loaded.attributes;
		field.number = new QDoubleSpinBox;
		field.number->setKeyboardTracking(false);
		// Decimals come before range and value because the spin box rounds both to the decimals in
		// force.
		field.number->setDecimals(decimalsFor(numberAttribute(attributes, "step")));
		// The limits are stretched to include the loaded value, so it is not clamped on show: with
		// min 0, max 1 and a value of 1.5, the range becomes 0 to 1.5.
		field.number->setRange(std::min(numberAttribute(attributes, "min").value_or(-1e12), value),
			std::max(numberAttribute(attributes, "max").value_or(1e12), value));
		if (const auto step = numberAttribute(attributes, "step"); step && *step > 0.0)
			field.number->setSingleStep(*step);
		field.number->setValue(value);
		editor = field.number;
		break;
	}
	case EditorKind::Colour:
	{
		const Eigen::Vector4d rgba = read<Eigen::Vector4d>(text).value_or(Eigen::Vector4d::Zero());
		editor = new QWidget;
		auto* row = new QHBoxLayout(editor);
		row->setContentsMargins(0, 0, 0, 0);
		const char* channels[] = {"r", "g", "b", "a"};
		for (int i = 0; i < 4; ++i)
		{
			auto* spin = new QDoubleSpinBox;
			spin->setObjectName(objectName + "/" + channels[i]);
			spin->setKeyboardTracking(false);
			spin->setDecimals(4);
			// Stretched in the same way for channels outside 0 to 1.
			spin->setRange(std::min(0.0, rgba[i]), std::max(1.0, rgba[i]));
			spin->setSingleStep(0.05);
			spin->setValue(rgba[i]);
			field.colour[static_cast<std::size_t>(i)] = spin;
			row->addWidget(spin);
		}
		field.swatch = new QFrame;
		field.swatch->setFixedSize(18, 18);
		row->addWidget(field.swatch);
		field.updateSwatch();
		break;
	}
	case EditorKind::Text:
		field.line = new QLineEdit(QString::fromStdString(text));
		editor = field.line;
		break;
	}
	editor->setObjectName(objectName);
	// Read back from the editor and not copied from the loaded text, so a difference in formatting
	// or rounding does not count as an edit.
	field.current = field.text();
	field.label = new QLabel(labelText(field.loaded.name, field.loaded.attributes));
	form->addRow(field.label, editor);

	// Connected only now, so that filling the editors above announces nothing.
	switch (field.kind)
	{
	case EditorKind::Bool:
		connect(field.check, &QCheckBox::toggled, this, [this, &field] { onEdited(field); });
		break;
	case EditorKind::Integer:
		connect(field.integer, qOverload<int>(&QSpinBox::valueChanged), this, [this, &field] { onEdited(field); });
		break;
	case EditorKind::Choice:
		connect(field.choice, qOverload<int>(&QComboBox::currentIndexChanged), this, [this, &field] { onEdited(field); });
		break;
	case EditorKind::Number:
		connect(field.number, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this, &field] { onEdited(field); });
		break;
	case EditorKind::Colour:
		for (QDoubleSpinBox* spin : field.colour)
			connect(spin, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this, &field] { onEdited(field); });
		break;
	case EditorKind::Text:
		// editingFinished also fires when the line merely loses focus; onEdited() filters that out
		// by comparing texts.
		connect(field.line, &QLineEdit::editingFinished, this, [this, &field] { onEdited(field); });
		break;
	}
	m_fields.push_back(std::move(owned));
}

// Every editor callback ends here. Only a real change of the text form marks the field and is
// announced.
void PropertiesWidget::onEdited(Field& field)
{
	field.updateSwatch();
	std::string now = field.text();
	if (now == field.current)
		return;
	field.current = std::move(now);
	// Stays set even if the user returns to the first value; from then on the editor's text is
	// what gets written.
	field.edited = true;
	// The field is not read after this emit, because a listener may call setProperties(), which
	// destroys it.
	emit parameterChanged(joinPath(field.path, field.loaded.name));
	signalChanged.emitSignal();
}

// The pointer goes into m_customs and is valid only until that vector grows.
PropertiesWidget::Custom* PropertiesWidget::customFor(const std::string& name)
{
	for (Custom& custom : m_customs)
		if (custom.name == name)
			return &custom;
	return nullptr;
}

void PropertiesWidget::setCustomWidget(const std::string& name, QWidget* widget)
{
	if (!widget)
		return;
	// A cross-cast: QWidget and Configurable are unrelated bases, joined only in the widget's own
	// class.
	auto* configurable = dynamic_cast<Configurable*>(widget);
	if (!configurable)
	{
		delete widget;
		return;
	}
	Custom* custom = customFor(name);
	if (!custom)
	{
		m_customs.push_back(Custom{name, nullptr, nullptr, std::nullopt});
		custom = &m_customs.back();
	}
	else
		delete custom->widget;
	custom->widget = widget;
	custom->configurable = configurable;
	// Until the next setProperties() places it, the new widget is neither written nor reported.
	custom->shownAt.reset();
	widget->setParent(this);
	widget->hide();
	// The callback finds its entry by widget pointer instead of holding a reference to it, since
	// m_customs may reallocate when another custom widget is added.
	configurable->signalParametersChanged.connect([this, widget] {
		for (const Custom& c : m_customs)
			if (c.widget == widget && c.shownAt)
			{
				// shownAt ends with the sub-block's own step, which is cut off because joinPath()
				// adds the name again: (A, 0), (B, 0) is reported as "A/B", not "A/B/B".
				emit parameterChanged(joinPath(BlockPath(c.shownAt->begin(), c.shownAt->end() - 1), c.name));
				signalChanged.emitSignal();
			}
	});
}

QWidget* PropertiesWidget::customWidget(const std::string& name) const
{
	for (const Custom& custom : m_customs)
		if (custom.name == name)
			return custom.widget;
	return nullptr;
}

void PropertiesWidget::writeProperties(Properties& properties) const
{
	// Custom widgets not on show are skipped, so settings left from an earlier block do not reach
	// this one.
	for (const Custom& custom : m_customs)
		if (custom.shownAt)
			custom.configurable->configuration(resolve(properties, *custom.shownAt));
	for (const auto& field : m_fields)
	{
		Properties* block = resolve(properties, field->path);
		const Param& loaded = field->loaded;
		const bool present = std::any_of(block->params().begin(), block->params().end(),
			[&](const Param& p) { return p.name == loaded.name; });
		if (present)
		{
			block->setParamValue(loaded.name, field->value());
			continue;
		}
		// The default is passed on only when the loaded parameter had one, so an added parameter
		// does not gain a default.
		if (loaded.defaultValue)
			block->setParamValue(loaded.name, field->value(), *loaded.defaultValue);
		else
			block->setParamValue(loaded.name, field->value());
		block->setParamType(loaded.name, loaded.type);
		block->setParamAttributes(loaded.name, loaded.attributes);
	}
}

// A "label" attribute is used word for word, even with splitting on; only plain names are split.
QString PropertiesWidget::labelText(const std::string& name, const std::vector<Attribute>& attributes) const
{
	if (const auto label = attribute(attributes, "label"))
		return QString::fromStdString(*label);
	return m_splitCamelCase ? splitAtHumps(name) : QString::fromStdString(name);
}

// Changes the texts in place and does not rebuild the form, so edits not yet written survive and
// no change is announced.
void PropertiesWidget::relabel()
{
	for (const auto& field : m_fields)
		field->label->setText(labelText(field->loaded.name, field->loaded.attributes));
	for (const auto& group : m_groups)
		group->box->setTitle(labelText(group->name, group->attributes));
}

}

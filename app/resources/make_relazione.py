#!/usr/bin/env python3
"""Writes relazione.rtf, the report template, from the structure below and emblema.jpg.

Run from this folder: python3 make_relazione.py. The output is Windows-1252 RTF with CR LF line
ends; every tag is written as \\nxDati:Field\\ in the visible text.
"""
import pathlib

HERE = pathlib.Path(__file__).resolve().parent


def esc(text):
    out = []
    for ch in text:
        if ch in '\\{}':
            out.append('\\' + ch)
        elif ch == '\t':
            out.append('\\tab ')
        elif 32 <= ord(ch) < 127:
            out.append(ch)
        else:
            b = ch.encode('cp1252')[0]
            out.append("\\'%02x" % b)
    return ''.join(out)


def tag(field):
    return '\\\\nxDati:%s\\\\' % field


def tags(*fields, sep=' '):
    return sep.join(tag(f) for f in fields)


BORDER = '\\brdrs\\brdrw10\\brsp20 '
PLAIN = '\\pard\\plain\\f0\\fs22\\lang1040 '
W = 9638  # text width in twips (11906 - 1134 - 1134)


def para(text, extra='', size=22, bold=False):
    b = '\\b ' if bold else ''
    return '%s\\fs%d%s %s%s\\par\r\n' % (PLAIN, size, extra, b, text)


def heading(text, size=26):
    return para(esc(text), '\\qc\\sb120\\sa120', size, True)


def box_row(label_rtf, value_rtf, indent=0):
    """A one-cell table row: a framed box holding a label and its tags."""
    cell = ('\\clbrdrt%s\\clbrdrl%s\\clbrdrb%s\\clbrdrr%s\\clvertalt' %
            (BORDER, BORDER, BORDER, BORDER))
    return ('\\trowd\\trgaph70\\trleft%d%s\\cellx%d\r\n'
            '\\pard\\plain\\intbl\\f0\\fs22\\lang1040 {\\b %s} %s\\cell\\row\r\n' %
            (indent, cell, W, label_rtf, value_rtf))


def box(label, *fields, joiner=None, indent=0):
    value = joiner if joiner is not None else tags(*fields)
    return box_row(esc(label), value, indent)


def headed(title, field):
    """A heading over its tag, framed."""
    return (PLAIN + '\\fs20\\sb120\\box' + BORDER + '{\\b ' + esc(title) + '}\\par\r\n' +
            PLAIN + '\\fs22\\box' + BORDER + tag(field) + '\\par\r\n')


def page_break():
    # A tiny empty paragraph that starts the next page (a bare page break right after a table
    # row is not honoured by every word processor).
    return '\\pard\\plain\\pagebb\\fs4\\par\r\n'


def dotted(text):
    return para(esc(text))


FOOTER = ('{\\footer\\pard\\plain\\f1\\fs16\\lang1040\\tqc\\tx4819\\tqr\\tx9638 ' +
          tag('Cognome') + '  ' + tag('Nome') + '\\tab\\tab '
          '{\\field{\\*\\fldinst PAGE }{\\fldrslt 1}}\\par}\r\n')
FOOTER_FIRST = FOOTER.replace('{\\footer', '{\\footerf', 1)


def header(lines, first=False):
    kw = 'headerf' if first else 'header'
    if not lines:
        return '{\\%s\\pard\\plain\\f0\\fs20 \\par}\r\n' % kw
    body = ''.join('\\pard\\plain\\qc\\f0\\fs22\\b %s\\par\r\n' % esc(l) for l in lines)
    return '{\\%s %s}\r\n' % (kw, body)


def section(lines, first_page, break_before):
    s = ''
    if break_before:
        s += '\\sect\r\n'
    s += '\\sectd\\sbkpage\\pgwsxn11906\\pghsxn16838\\marglsxn1134\\margrsxn1134'
    s += '\\margtsxn851\\margbsxn993\\headery567\\footery567'
    if first_page:
        s += '\\titlepg'
    s += '\r\n' + header(lines)
    if first_page:
        s += header(lines, first=True)
    s += FOOTER
    if first_page:
        s += FOOTER_FIRST
    return s


def picture():
    data = (HERE / 'emblema.jpg').read_bytes()
    hexdata = data.hex()
    lines = '\r\n'.join(hexdata[i:i + 128] for i in range(0, len(hexdata), 128))
    return ('{\\pict\\jpegblip\\picw240\\pich280\\picwgoal1200\\pichgoal1400\r\n' + lines +
            '}')


def weight_table(first, left_head, weight_head, right_head, left_field, total_label,
                 total_field):
    cells = [600, 4500, 6000, W]
    cell_def = ''.join('\\clbrdrt%s\\clbrdrl%s\\clbrdrb%s\\clbrdrr%s\\clvertalc\\cellx%d' %
                       (BORDER, BORDER, BORDER, BORDER, c) for c in cells)
    row = '\\trowd\\trgaph70\\trleft0' + cell_def + '\r\n'
    cell = '\\pard\\plain\\intbl\\qc\\f0\\fs20\\lang1040 '
    out = row
    out += (cell + '\\cell' + cell + '{\\b ' + esc(left_head) + '}\\cell' + cell + '{\\b ' +
            '\\line '.join(esc(x) for x in weight_head) + '}\\cell' + cell + '{\\b ' +
            esc(right_head) + '}\\cell\\row\r\n')
    for i in range(4):
        n = first + i
        out += row
        out += (cell + str(i + 1) + '\\cell' + '\\pard\\plain\\intbl\\f0\\fs20\\lang1040 ' +
                tag(left_field + str(n)) + '\\cell' + cell + tag('Peso' + str(n)) + '\\cell' +
                '\\pard\\plain\\intbl\\f0\\fs20\\lang1040 ' + tag('Risultati' + str(n)) +
                '\\cell\\row\r\n')
    out += row
    out += (cell + '\\cell' + '\\pard\\plain\\intbl\\qr\\f0\\fs20\\lang1040 {\\b ' +
            esc(total_label) + '}\\cell' + cell + '{\\b ' + tag(total_field) + '}\\cell' + cell +
            '\\cell\\row\r\n')
    return out


A1_LABELS = [
    ('Sintetici elementi, qualitativi e quantitativi, in merito alle principali attività svolte '
     'ai fini del perseguimento degli obiettivi programmati ed ai risultati complessivamente '
     'conseguiti', 'TipologieA1'),
    ("Numero complessivo di unità di personale assegnato alle attività di cui sopra, e relativi "
     "criteri di utilizzazione, con particolare riferimento alle modalità utilizzate per la "
     "verifica periodica dell'assolvimento delle disposizioni e dei compiti assegnati", 'UnitaA1'),
    ('Modalità di gestione delle risorse finanziarie, in caso di poteri di spesa, e delle risorse '
     'strumentali', 'SpesaA1'),
    ('Osservazioni in ordine alle difficoltà riscontrate nel perseguimento degli obiettivi, nonché '
     'proposte di interventi organizzativi per migliorare la prestazione', 'ProposteA1'),
]
A2_LABELS = [
    ('Sintetici elementi, qualitativi e quantitativi, in merito alle principali attività svolte e '
     'ai risultati complessivamente conseguiti', 'TipologieA2'),
    (A1_LABELS[1][0], 'UnitaA2'),
    (A1_LABELS[2][0], 'SpesaA2'),
    ('Osservazioni in ordine alle difficoltà riscontrate nella gestione degli incarichi espletati, '
     'nonché proposte di interventi organizzativi per migliorare la prestazione', 'ProposteA2'),
]

B_ITEMS = [
    ('Pianificazione del lavoro e dell’impiego delle risorse, anche tecnologiche, '
     'reingegnerizzazione dei processi di lavoro, gestione per progetti e verifica dei risultati.',
     'Indicare in che modo si è provveduto a:',
     ['programmare le attività dell’ufficio e la distribuzione dei carichi di lavoro;',
      'impiegare le risorse umane, finanziarie e strumentali assegnate;',
      'rivedere i processi di lavoro e gestire le attività per progetti;',
      'verificare periodicamente i risultati raggiunti.'], 'B1'),
    ('Direzione, sviluppo professionale e formazione dei collaboratori',
     'Illustrare le iniziative assunte per guidare, motivare e far crescere professionalmente il '
     'personale, anche attraverso la formazione e l’affiancamento.', [], 'B2'),
    ('Attività di comunicazione',
     'Descrivere le attività di comunicazione svolte:',
     ['all’interno dell’ufficio e verso gli altri uffici dell’amministrazione;',
      'verso i cittadini, le istituzioni e gli organi di informazione.'], 'B3'),
    ('Cooperazione interfunzionale e interistituzionale',
     'Indicare le forme di collaborazione realizzate:',
     ['con altri uffici e strutture della Corvanza;',
      'con altre amministrazioni ed enti, anche locali.'], 'B4'),
    ('Rispetto delle regole.',
     'Riferire sull’osservanza delle norme, delle direttive e delle procedure, nonché sulle '
     'iniziative adottate per assicurarne il rispetto da parte dei collaboratori.', [], 'B5'),
]


def build():
    r = []
    r.append('{\\rtf1\\ansi\\ansicpg1252\\deff0\\deflang1040\r\n')
    r.append('{\\fonttbl{\\f0\\froman\\fcharset0\\fprq2 Times New Roman;}'
             '{\\f1\\fswiss\\fcharset0\\fprq2 Arial;}}\r\n')
    r.append('{\\colortbl;\\red0\\green0\\blue0;\\red31\\green78\\blue154;}\r\n')
    r.append('{\\info{\\title Relazione sull\'attivit\\\'e0 svolta}{\\author Ostrevia}'
             '{\\company Corvanza}}\r\n')
    r.append('\\paperw11906\\paperh16838\\margl1134\\margr1134\\margt851\\margb993'
             '\\widowctrl\\ftnbj\\ftnrstcont\r\n')

    # ---- Section 1 -------------------------------------------------------------------------
    r.append(section([], True, False))
    # 1. The emblem and, beside it, the "ANNO:" box (a framed, positioned paragraph).
    r.append(PLAIN + '\\sa120 ' + picture() + '\\par\r\n')
    r.append('\\pard\\plain\\pvmrg\\phmrg\\posx6800\\posy0\\absw2800\\dxfrtext180'
             '\\box' + BORDER + '\\f0\\fs28\\lang1040\\qc\\b ANNO: ' + tag('anno') + '\\par\r\n')
    r.append(PLAIN + '\\par\r\n')
    # 2, 3.
    r.append(heading('CORVANZA', 32))
    r.append(heading('INFORMAZIONI RESE DALL’INTERESSATO (Anche agli effetti dell’art. 10 della '
                     'L. 241/90)', 22))
    # 4.
    r.append(box('Cognome e nome:', 'Cognome', 'Nome'))
    r.append(box_row(esc('Luogo e data di nascita:'),
                     tag('Luogo') + ' (' + tag('Provincia') + ') ' + tag('Data')))
    r.append(box('Qualifica posseduta e decorrenza:', 'Qualifica', 'Decorrenza'))
    r.append(box_row(esc('Sede ed ufficio di servizio al 31 dicembre:.'),
                     tag('Sede3112') + ' - ' + tag('Ufficio3112')))
    for label, field in [
        ('Incarico ricoperto al 31 dicembre:', 'Incarico3112'),
        ('Precedenti sedi ed uffici (nel corso dell’anno):', 'Precedenti'),
        ('Incarichi svolti:', 'Incarichi'),
        ('Corsi professionali frequentati:', 'Corsi'),
        ('Lavori originali elaborati per il servizio e pubblicazioni scientifiche:',
         'Pubblicazioni'),
        ('Titoli di studio posseduti:', 'Studio'),
        ('Titoli professionali:', 'Professionali'),
        ('Idoneità fisica al servizio:', 'Idoneita'),
        ('Dimora:', 'Dimora'),
        ('Nr. telefonico:', 'Telefono'),
        ('Stato civile:', 'StatoCivile'),
        ('Cognome e nome del coniuge:', 'Coniuge'),
        ('Attività svolta dal coniuge:', 'AttivitaConiuge'),
        ('Nome e data di nascita dei figli:', 'Figli'),
        ('Corso scolastico frequentato dai figli:', 'Scuola'),
    ]:
        r.append(box(label, field))
    r.append(page_break())
    # 5, 6.
    r.append(para('{\\b ' + esc('INFORMAZIONI FACOLTATIVE (Anche agli effetti dell’art. 10 della '
                                'L. 241/90)') + '}\\tab {\\fs14 ' +
                  esc('(BARRARE LE PARTI NON COMPILATE)') + '}',
                  '\\sb120\\sa120\\tqr\\tx9638', 16))
    for label, field in [
        ('Conoscenza lingue estere:', 'Lingue'),
        ('Conoscenze informatiche:', 'Informatica'),
        ('Altre conoscenze / capacità:', 'Altre'),
        ('Gradimento dell’attuale incarico:', 'Gradimento'),
        ('Eventuali altre aspirazioni di impiego:', 'AspImpiego'),
        ('Eventuali aspirazioni di sede e / o di ufficio:', 'AspUfficio'),
        ('Situazioni personali particolari:', 'Personali'),
        ('Situazioni familiari particolari:', 'Familiari'),
    ]:
        r.append(box(label, field))
    r.append(box_row(esc('Eventuale esistenza di famiglia di fatto:'), ''))
    r.append(box('Cognome e nome del convivente:', 'Convivente', indent=567))
    r.append(box('Attività svolta dal convivente:', 'AttivitaConvivente', indent=567))
    r.append(box('Varie:', 'Varie'))
    # 7.
    r.append(para('', '\\sb480'))
    r.append(para(esc('..............................') + esc(' ,  addì ') +
                  esc('..............................'), '\\sb240'))
    r.append(para('{\\b FIRMA DEL DIRIGENTE}', '\\qr\\sb480'))
    r.append(para(esc('.............................................'), '\\qr\\sb360'))
    r.append(page_break())
    # 8-12, page 3.
    r.append(PLAIN + '\\qc\\fs32\\sb240\\box' + BORDER + '\\b RELAZIONE DEL DIRIGENTE\\par\r\n')
    r.append(PLAIN + '\\qc\\fs32\\sa240\\box' + BORDER + '\\b ' + esc('SULL’ATTIVITÀ SVOLTA') +
             '\\par\r\n')
    r.append(para('{\\b ANNO} ' + tag('Anno'), '\\qc\\sb240\\sa240', 26))
    r.append(headed('UFFICIo di APPARTENENZA (alla data del 31 dicembre)', 'Ufficio3112'))
    r.append(para('', '\\sa60'))
    # 11: framed together.
    grp = '\\box' + BORDER
    r.append(PLAIN + '\\fs20' + grp + '{\\b COGNOME E NOME DEL DIRIGENTE}\\par\r\n')
    r.append(PLAIN + '\\fs22' + grp + tags('Cognome', 'Nome') + '\\par\r\n')
    r.append(PLAIN + '\\fs20' + grp + '{\\b QUALIFICA}\\par\r\n')
    r.append(PLAIN + '\\fs22' + grp + tag('Qualifica') + '\\par\r\n')
    r.append(PLAIN + '\\fs20' + grp + '{\\b POSTO DI FUNZIONE RICOPERTO}'
             '{\\super\\chftn}{\\footnote\\pard\\plain\\f0\\fs18\\lang1040 {\\super\\chftn} '
             'Indicare anche eventuali reggenze\\par}\\par\r\n')
    r.append(PLAIN + '\\fs22' + grp + tag('Funzione') + '\\par\r\n')
    r.append(PLAIN + '\\fs20' + grp + '{\\b SEDE}\\par\r\n')
    r.append(PLAIN + '\\fs22' + grp + tag('SedeAttuale') + '\\par\r\n')
    r.append(para('', '\\sa60'))
    for title, field in [
        ('SINTETICI ELEMENTI, QUALITATIVI E QUANTITATIVI, SULLE PRINCIPALI TIPOLOGIE DI ATTIVITÀ '
         'SVOLTE:', 'TipologieGen'),
        ('NUMERO COMPLESSIVO DI UNITÀ DI PERSONALE IMPIEGATO, DISTINTO PER RUOLO, QUALIFICA O '
         'AREA DI APPARTENENZA', 'UnitaGen'),
        ('EVENTUALI POTERI DI SPESA ESERCITATI E RISORSE FINANZIARIE GESTITE', 'SpesaGen'),
        ('EVENTUALI PROPOSTE DI INTERVENTI ORGANIZZATIVI PER MIGLIORARE LA PRESTAZIONE IN '
         'RELAZIONE A QUANTO ILLUSTRATO NEL RESTO DELLA SCHEDA', 'ProposteGen'),
    ]:
        r.append(PLAIN + '\\fs20\\sb60' + grp + '{\\b ' + esc(title) + '}\\par\r\n')
        r.append(PLAIN + '\\fs22\\sa60' + grp + tag(field) + '\\par\r\n')

    # ---- Section 2 (A) -----------------------------------------------------------------------
    r.append(section(['SEZIONE A', 'RISULTATI CONSEGUITI RISPETTO AGLI OBIETTIVI',
                      'PROGRAMMATI E/O ALLE ATTIVITÀ SVOLTE'], True, True))
    r.append(para(esc('A.1 RISULTATI CONSEGUITI IN RELAZIONE AGLI OBIETTIVI PROGRAMMATI'),
                  '\\sb120\\sa120', 22, True))
    r.append(weight_table(1, 'OBIETTIVI (*)',
                          ['PESO', 'relativo', 'assegnato ai singoli obiettivi', '(**)'],
                          'RISULTATI  CONSEGUITI', 'Obiettivi', 'Totale peso obiettivi',
                          'TotalePesiA1'))
    r.append(para(esc('(*) Per ciascun obiettivo indicare: i risultati attesi, le azioni e le '
                      'risorse programmate, i tempi e le fasi di realizzazione, gli indicatori '
                      'utilizzati per misurarne il raggiungimento. Gli obiettivi possono essere: '
                      'a) permanenti, legati alle funzioni istituzionali dell’ufficio; b) '
                      'specifici dell’anno di riferimento; c) di miglioramento o di '
                      'riorganizzazione. È opportuno che non siano più di quattro circa.'),
                  '\\sb120\\qj', 18))
    r.append(para(esc('(**) Il peso indica l’incidenza effettiva del singolo obiettivo sul '
                      'complessivo impegno sostenuto nell’anno.'), '\\sb60\\qj', 18))
    r.append(page_break())
    r.append(para(esc('A.1 OBIETTIVI PROGRAMMATI'), '\\sb120\\sa120', 22, True))
    for title, field in A1_LABELS:
        r.append(headed(title, field))
    r.append(page_break())
    r.append(para(esc('A.2 RISULTATI CONSEGUITI IN RELAZIONE ALLE ATTIVITÀ SVOLTE'),
                  '\\sb120\\sa120', 22, True))
    r.append(weight_table(5, 'PRINCIPALI ATTIVITÀ SVOLTE (*)',
                          ['PESO', 'relativo assegnato alle singole attività', '(**)'],
                          'RISULTATI COMPLESSIVAMENTE CONSEGUITI', 'Attivita',
                          'Totale peso  attività', 'TotalePesiA2'))
    r.append(para(esc('(*) La sottosezione A.2 si compone di una parte sinottica (la tabella) e di '
                      'una parte descrittiva (pagina seguente): entrambe vanno compilate. Le '
                      'attività vanno descritte sinteticamente, indicandone non più di quattro '
                      'circa.'), '\\sb120\\qj', 18))
    r.append(para(esc('(**) Il peso indica l’incidenza effettiva delle singole attività sul '
                      'complessivo impegno sostenuto nell’anno.'), '\\sb60\\qj', 18))
    r.append(page_break())
    r.append(para(esc('A.2 ATTIVITÀ SVOLTE'), '\\sb120\\sa120', 22, True))
    for title, field in A2_LABELS:
        r.append(headed(title, field))

    # ---- Section 3 (B) -----------------------------------------------------------------------
    r.append(section(['SEZIONE B', 'COMPORTAMENTI ORGANIZZATIVI'], False, True))
    for i, (title, guide, dashes, field) in enumerate(B_ITEMS, 1):
        r.append(para('{\\b %d.\\tab %s}' % (i, esc(title)), '\\sb240\\fi-425\\li425\\tx425', 22))
        r.append(para(esc(guide), '\\li425\\qj', 20))
        for d in dashes:
            r.append(para('-\\tab ' + esc(d), '\\fi-283\\li708\\tx708', 20))
        r.append(PLAIN + '\\sb120\\li425\\box' + BORDER + tag(field) + '\\par\r\n')

    # ---- Section 4 (C) -----------------------------------------------------------------------
    r.append(section(['SEZIONE C', 'RISULTATI CONSEGUITI NELLE ATTIVITÀ',
                      'DI EMERGENZA E INNOVAZIONE'], False, True))
    c_items = [
        ('Gestione di situazioni di emergenza, di situazioni e/o eventi straordinari o comunque di '
         'esigenze preventivamente non pianificabili.',
         ['Descrivere le situazioni di emergenza o gli eventi straordinari affrontati nel corso '
          'dell’anno, le decisioni assunte e le risorse impiegate.',
          'Indicare i risultati ottenuti e le eventuali criticità incontrate.'], 'C1'),
        ('Gestione del cambiamento. – Implementazione di innovazioni organizzative, gestionali e '
         'tecnologiche e realizzazione di progetti innovativi.',
         ['Illustrare le innovazioni introdotte nell’organizzazione del lavoro, nella gestione e '
          'nell’uso delle tecnologie, ed i progetti innovativi realizzati o avviati.',
          'Indicare i benefici conseguiti per l’ufficio e per l’utenza.'], 'C2'),
    ]
    for i, (title, guides, field) in enumerate(c_items, 1):
        r.append(para('{\\b %d.\\tab %s}' % (i, esc(title)), '\\sb240\\fi-425\\li425\\tx425', 22))
        for g in guides:
            r.append(para(esc(g), '\\li425\\qj', 20))
        r.append(PLAIN + '\\sb120\\li425\\box' + BORDER + tag(field) + '\\par\r\n')
    r.append(para('{\\b DATA}\\tab {\\b FIRMA DEL DIRIGENTE}', '\\sb720\\tx5200', 22))
    r.append(para('\\ul\\tab\\ulnone\\tab\\ul\\tab\\ulnone', '\\sb360\\tx3000\\tx5200\\tx9600',
                  22))

    # ---- Section 5 ---------------------------------------------------------------------------
    r.append(section([], False, True))
    r.append(para(esc('ELEMENTI FORNITI DAL TITOLARE DELL’UFFICIO IN MERITO:'), '\\sb240\\sa120',
                  22, True))
    for d in ['all’effettivo raggiungimento dei risultati;', 'ai comportamenti organizzativi;',
              'alle potenzialità espresse.']:
        r.append(para('-\\tab ' + esc(d), '\\fi-283\\li708\\tx708', 22))
    r.append(para('', '\\sb4800'))
    r.append(para('{\\b DATA}\\tab {\\b ' + esc('FIRMA DEL TITOLARE DELL’UFFICIO') + '}',
                  '\\sb240\\tx5200', 22))
    r.append(para('\\ul\\tab\\ulnone\\tab\\ul\\tab\\ulnone', '\\sb360\\tx3000\\tx5200\\tx9600',
                  22))
    r.append(page_break())
    r.append(para(esc('PARERE DEL DIRETTORE DELLA DIREZIONE INTERREGIONALE DELLA CORVANZA '
                      'COMPETENTE PER TERRITORIO:'), '\\sb240\\sa120', 22, True))
    r.append(para('', '\\sb6000'))
    r.append(para('{\\b DATA}\\tab {\\b FIRMA}', '\\sb240\\tx5200', 22))
    r.append(para('\\ul\\tab\\ulnone\\tab\\ul\\tab\\ulnone', '\\sb360\\tx3000\\tx5200\\tx9600',
                  22))
    r.append('}\r\n')
    return ''.join(r)


if __name__ == '__main__':
    text = build()
    (HERE / 'relazione.rtf').write_bytes(text.encode('ascii'))

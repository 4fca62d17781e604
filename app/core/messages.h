// Every text the document commands show, exactly as the system gives it (UTF-8).
#pragma once

namespace ostrevia::msg {

// Captions.
inline constexpr const char* kAttenzione = "ATTENZIONE";
inline constexpr const char* kErrore = "ERRORE";
inline constexpr const char* kVerificare = "VERIFICARE!!!";
inline constexpr const char* kInformazione = "INFORMAZIONE";
// Caption of the confirmation boxes (question icon), which have none of their own.
inline constexpr const char* kConferma = "Conferma";

// New, Open, Save, Save As, Exit.
inline constexpr const char* kNewQuestion =
    "Stai per cancellare tutti i dati immessi sinora. Vuoi continuare?";
inline constexpr const char* kCannotOpen = "Non è possibile aprire il file richiesto";
// The single %s stands for the file, so the text has to be formatted before it is shown, and a
// rewording must keep exactly one placeholder.
inline constexpr const char* kNotAReport =
    "Il file %s non è un file di dati della relazione: non è stato aperto.";
inline constexpr const char* kNeedName =
    "Per salvare la relazione almeno i campi Cognome e Nome devono essere compilati!";
inline constexpr const char* kOverwrite = "Sto per sovrascrivere %s";
// Adjacent literals are joined without a separator: the space that ends the first part is what
// keeps "vuole" and "proseguire" apart.
inline constexpr const char* kNameMismatch =
    "Il nome del file non corrisponde a cognome e nome presenti sulla relazione. Si vuole "
    "proseguire comunque?";
inline constexpr const char* kSaveOntoWorkingCopy =
    "Non è possibile salvare la relazione sul file di lavoro del programma (%s). Scegliere un "
    "altro nome o un'altra cartella.";
// Yes here means save first, whereas Yes to kNewQuestion means go on and lose the entries, so the
// two answers cannot be handled alike.
inline constexpr const char* kExitQuestion =
    "La relazione non è stata salvata! Si vuole salvarla prima di uscire?";
inline constexpr const char* kRecoverQuestion =
    "La sessione precedente è terminata senza salvare. Recuperare i dati non salvati?";
inline constexpr const char* kAlreadyRunning =
    "Ostrevia è già in esecuzione: viene mostrata la finestra aperta.";
inline constexpr const char* kFileFilter = "File di dati (*.nx1)";
// Written without a dot, as FileRequest::defaultExt takes it. It must stay the extension of the
// pattern in kFileFilter, or saved files would not match the filter.
inline constexpr const char* kDefaultExt = "nx1";

// Weights rule.
inline constexpr const char* kWeightsOver = "La somma dei pesi non può essere superiore a 60";
// The 60 is spelled out in the text, not taken from kWeightsTotal; a change of that constant has
// to be repeated here, in kWeightsOver and in the print and PDF variants.
inline constexpr const char* kWeightsNotSent =
    "Il totale dei pesi attribuiti nelle parti A1 ed A2 è diverso da 60. La relazione non può "
    "essere spedita";
inline constexpr const char* kWeightsNotPrinted =
    "Il totale dei pesi attribuiti nelle parti A1 ed A2 è diverso da 60. La relazione non può "
    "essere stampata";

// Print preparation.
inline constexpr const char* kPrintNeedSave =
    "Per poter stampare la relazione è necessario salvarla!";
inline constexpr const char* kPrintQuestion =
    "Per la stampa, la relazione verrà inviata a MS Word o analogo programma di elaborazione "
    "testi. È, quindi, necessario che tale programma sia installato sul computer dell'utente. "
    "Debbo continuare?";
inline constexpr const char* kPrintCloseWordProcessor =
    "Si raccomanda di chiudere il programma di elaborazione testi al termine della stampa.";
// Quotes 'anteprima' as the name of a button, so the text must follow if that caption changes.
inline constexpr const char* kPrintButtonInfo =
    "La stampa della relazione avviene utilizzando il pulsante 'anteprima' e successivamente "
    "stampando la relazione da MS Word o programma similare di elaborazione testi.";

// PDF export.
inline constexpr const char* kPdfNeedSave =
    "Per poter esportare la relazione in PDF è necessario salvarla!";
inline constexpr const char* kPdfNotPrinted =
    "Il totale dei pesi attribuiti nelle parti A1 ed A2 è diverso da 60. La relazione non può "
    "essere esportata";
// Names soffice because that is the program OfficePdfConverter::Available looks for on PATH.
inline constexpr const char* kPdfNoOffice =
    "Per esportare la relazione in PDF è necessario LibreOffice (programma soffice), che non è "
    "installato su questo computer.";
inline constexpr const char* kPdfDone = "La relazione è stata esportata nel file %s";
inline constexpr const char* kPdfFailed = "Non è stato possibile esportare la relazione in PDF: %s";

// Mail dispatch.
inline constexpr const char* kSendNeedSave =
    "Per poter spedire la relazione è necessario salvarla!";
inline constexpr const char* kMailSubject = "Invio relazione compilata";
// Ends in a full stop with no space after it, so whatever is appended has to bring its own
// separator.
inline constexpr const char* kMailBodyPrefix = "Relazione del dr.";
inline constexpr const char* kSuggestionSubject = "Suggerimenti o richieste di chiarimenti";
// The placeholder is %d and needs an int, unlike the %s in other texts, which needs a C string.
inline constexpr const char* kMailError = "Errore nell'invio della posta (%d).";

}  // namespace ostrevia::msg
